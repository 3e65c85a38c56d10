// The schedule of the passes that end idle connections under pressure, with times in
// milliseconds that the case chooses.
#include "net/PressureScan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

TEST(PressureScan, PassesComeAtMostOnceAnIntervalEachWithTheBoundBehindIt) {
    constexpr std::int64_t kBound = 1500;
    PressureScan scan(kBound);
    struct Step {
        std::int64_t now;
        std::optional<std::int64_t> idleBefore;
    };
    const std::int64_t interval = PressureScan::kIntervalMilliseconds;
    // The first look is a pass whatever the clock reads, zero included.
    const Step steps[] = {{0, -kBound},
                          {1, std::nullopt},
                          {interval - 1, std::nullopt},
                          {interval, interval - kBound},
                          {interval + 50, std::nullopt},
                          {5000, 5000 - kBound},
                          {5000 + interval, 5000 + interval - kBound}};
    for (const Step& step : steps) {
        EXPECT_EQ(scan.IdleBefore(step.now), step.idleBefore) << "at " << step.now;
    }
}

}  // namespace
