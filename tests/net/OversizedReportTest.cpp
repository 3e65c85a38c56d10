// What the operator is told of replies refused for their size, and when, with times in
// milliseconds that each case chooses.
#include "net/OversizedReport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

// Counts of replies refused for their size: past the budget of 1000 bytes and past the
// largest reply of 5000 bytes.
OversizedReplyCounts Refused(std::uint64_t pastBudget, std::uint64_t latestPastBudget,
                             std::uint64_t pastLargest = 0, std::uint64_t latestPastLargest = 0) {
    OversizedReplyCounts counts;
    counts.pastBudget = {pastBudget, latestPastBudget, 1000};
    counts.pastLargestReply = {pastLargest, latestPastLargest, 5000};
    return counts;
}

TEST(OversizedReport, TellsTheFirstAtOnceAndThenWhatCameOnceAMinute) {
    const std::int64_t minute = OversizedReport::kRepeatMilliseconds;
    struct Step {
        OversizedReplyCounts taken;
        std::int64_t now;
        // The counts told: replies and latest size past each limit; none when no line is due.
        std::optional<OversizedReplyCounts> told;
    };
    const Step steps[] = {
        {Refused(0, 0), 0, std::nullopt},
        // The first is told at once.
        {Refused(1, 1500), 10, Refused(1, 1500)},
        // More within the minute are kept, and told together once it has passed.
        {Refused(2, 1600), 20, std::nullopt},
        {Refused(0, 0, 1, 9000), 30, std::nullopt},
        {Refused(0, 0), 10 + minute - 1, std::nullopt},
        {Refused(0, 0), 10 + minute, Refused(2, 1600, 1, 9000)},
        // Nothing more came: no line, however long.
        {Refused(0, 0), 10 + 5 * minute, std::nullopt},
        // Long after the last line: told at once again.
        {Refused(3, 1700), 10 + 5 * minute + 1, Refused(3, 1700)},
    };
    OversizedReport report;
    for (const Step& step : steps) {
        const std::optional<OversizedReplyCounts> told = report.Observe(step.taken, step.now);
        ASSERT_EQ(told.has_value(), step.told.has_value()) << "at " << step.now;
        if (!told) {
            continue;
        }
        EXPECT_EQ(OversizedRepliesText(*told), OversizedRepliesText(*step.told)) << step.now;
    }
    EXPECT_FALSE(report.IsHolding());
}

TEST(OversizedReport, TheLineNamesTheRepliesTheLatestSizeAndEachLimitPassed) {
    struct Case {
        OversizedReplyCounts counts;
        const char* text;
    };
    const Case cases[] = {
        {Refused(1, 1500),
         "refused replies too large to send: 1 reply of 1500 bytes, larger than the reply "
         "budget of 1000 bytes"},
        {Refused(228862, 67108927),
         "refused replies too large to send: 228862 replies, the latest of 67108927 bytes, "
         "larger than the reply budget of 1000 bytes"},
        {Refused(0, 0, 1, 9000),
         "refused replies too large to send: 1 reply of 9000 bytes, larger than the largest "
         "reply of 5000 bytes"},
        {Refused(2, 1600, 3, 9000),
         "refused replies too large to send: 2 replies, the latest of 1600 bytes, larger than "
         "the reply budget of 1000 bytes; and 3 replies, the latest of 9000 bytes, larger than "
         "the largest reply of 5000 bytes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OversizedRepliesText(c.counts), c.text);
    }
}

}  // namespace
