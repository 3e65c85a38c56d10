// The waits of the listening thread after failed accepts.
#include "net/AcceptBackOff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

TEST(AcceptBackOff, WaitsDoubleFromTheFirstUpToTheLongestAndASuccessStartsThemAgain) {
    AcceptBackOff backOff;
    const std::uint32_t first = AcceptBackOff::kFirstDelayMilliseconds;
    const std::uint32_t longest = AcceptBackOff::kLongestDelayMilliseconds;
    std::vector<std::uint32_t> waits;
    for (int failure = 0; failure < 10; ++failure) {
        const std::optional<std::uint32_t> wait = backOff.Failed(true);
        ASSERT_TRUE(wait.has_value()) << "a failure that may pass ended the accepting";
        waits.push_back(*wait);
    }
    EXPECT_EQ(waits,
              (std::vector<std::uint32_t>{first, first * 2, first * 4, first * 8, first * 16,
                                          first * 32, first * 64, first * 128, longest, longest}));
    backOff.Succeeded();
    EXPECT_EQ(backOff.Failed(true), first);
    // A failure that does not pass ends the accepting, even after a run that did.
    EXPECT_EQ(backOff.Failed(false), std::nullopt);
    AcceptBackOff fresh;
    EXPECT_EQ(fresh.Failed(false), std::nullopt);
}

}  // namespace
