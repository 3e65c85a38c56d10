// What the operator is told of pressure, and when, with times in milliseconds that each
// case chooses.
#include "net/PressureReport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "net/Pressure.h"

namespace {

TEST(PressureReport, TellsTheBeginningOnceAMinuteAndThePassingOnce) {
    using Line = PressureReport::Line;
    const Pressure none = PressureOf(0, 3, false);
    const Pressure crowded = PressureOf(4, 3, false);
    const Pressure short_ = PressureOf(0, 3, true);
    const std::int64_t minute = PressureReport::kRepeatMilliseconds;
    struct Step {
        const Pressure& pressure;
        std::int64_t now;
        Line line;
    };
    const Step steps[] = {
        {none, 0, Line::kNone},
        // Begins: one Error line, then nothing while it lasts within the minute, even when
        // its cause changes.
        {crowded, 10, Line::kBegun},
        {crowded, 20, Line::kNone},
        {short_, 30, Line::kNone},
        {crowded, 10 + minute - 1, Line::kNone},
        // Still there a minute later: told again.
        {crowded, 10 + minute, Line::kBegun},
        // Passed: one Info line, and nothing more while none comes.
        {none, 10 + minute + 5, Line::kPassed},
        {none, 10 + minute + 6, Line::kNone},
        // Back within the minute of the last Error line: neither an Error line nor, when it
        // passes, an Info line.
        {short_, 10 + minute + 100, Line::kNone},
        {none, 10 + minute + 200, Line::kNone},
        // Back after the minute: told, for the memory this time.
        {short_, 10 + 2 * minute, Line::kBegun},
        {none, 10 + 2 * minute + 1, Line::kPassed},
    };
    PressureReport report;
    for (const Step& step : steps) {
        EXPECT_EQ(report.Observe(step.pressure, step.now), step.line) << "at " << step.now;
    }
}

TEST(PressureReport, TheLinesSayTheCauseInWordsAndNumbers) {
    ReplyMemoryUse memory;
    memory.inFlight = 805306369;
    memory.budget = 1073741824;
    EXPECT_EQ(PressureBegunText(PressureOf(7, 6, false), 7, 8, memory),
              "under pressure, closing idle connections: 7 connections held of the cap of 8");
    EXPECT_EQ(PressureBegunText(PressureOf(1, 6, true), 1, 8, memory),
              "under pressure, closing idle connections: 805306369 bytes of reply memory in "
              "flight of the budget of 1073741824");
    EXPECT_EQ(PressureBegunText(PressureOf(7, 6, true), 7, 8, memory),
              "under pressure, closing idle connections: 7 connections held of the cap of 8, "
              "and 805306369 bytes of reply memory in flight of the budget of 1073741824");
    EXPECT_EQ(PressurePassedText(2, 8, ReplyMemoryUse()),
              "pressure has passed: 2 connections held of the cap of 8");
    memory.inFlight = 4096;
    EXPECT_EQ(PressurePassedText(2, 8, memory),
              "pressure has passed: 2 connections held of the cap of 8, and 4096 bytes of reply "
              "memory in flight of the budget of 1073741824");
    // A budget is named also when nothing is in flight.
    memory.inFlight = 0;
    EXPECT_EQ(PressurePassedText(0, 8, memory),
              "pressure has passed: 0 connections held of the cap of 8, and 0 bytes of reply "
              "memory in flight of the budget of 1073741824");
}

}  // namespace
