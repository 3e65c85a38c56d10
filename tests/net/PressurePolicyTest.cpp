// The listening thread's policies, each without clock or socket: the pressure mark, the
// schedule of the passes that end idle connections, the claim that settles a worker's race
// with a pass, the registry's pass itself, the back-off after failed accepts, and what the
// operator is told of pressure and of replies refused for their size. Times are milliseconds that
// each case chooses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/AcceptBackOff.h"
#include "net/ConnectionActivity.h"
#include "net/ConnectionRegistry.h"
#include "net/OversizedReport.h"
#include "net/Pressure.h"
#include "net/PressureReport.h"
#include "net/PressureScan.h"

namespace {

using Phase = ConnectionActivity::Phase;

TEST(PressureMark, IsThreeQuartersOfTheCapRoundedDownForEveryCap) {
    struct Case {
        std::int32_t cap;
        std::int32_t mark;
    };
    // Caps that are not a multiple of four tell a mark computed in the wrong order (a
    // quarter first, then three of them) from the right one.
    const Case cases[] = {{1, 0},
                          {2, 1},
                          {3, 2},
                          {4, 3},
                          {5, 3},
                          {7, 5},
                          {8, 6},
                          {9, 6},
                          {10, 7},
                          {13, 9},
                          {15, 11},
                          {1023, 767},
                          {2147483647, 1610612735}};
    for (const Case& c : cases) {
        EXPECT_EQ(PressureMark(c.cap), c.mark) << "cap " << c.cap;
    }
}

TEST(PressureMark, PressureBeginsPastTheMarkNotAtItOrWhenMemoryIsShort) {
    struct Case {
        std::int32_t held;
        bool shortOfMemory;
        bool pastMark;
    };
    // A cap of 7: the mark is 5.
    const std::int32_t mark = PressureMark(7);
    const Case cases[] = {{0, false, false}, {4, false, false}, {5, false, false}, {6, false, true},
                          {7, false, true},  {0, true, false},  {6, true, true}};
    for (const Case& c : cases) {
        const Pressure pressure = PressureOf(c.held, mark, c.shortOfMemory);
        EXPECT_EQ(pressure.pastMark, c.pastMark) << c.held << " held";
        EXPECT_EQ(pressure.shortOfMemory, c.shortOfMemory) << c.held << " held";
        EXPECT_EQ(pressure.Any(), c.pastMark || c.shortOfMemory) << c.held << " held";
    }
}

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

TEST(ConnectionActivity, APassClaimsOnlyIdlePhasesEnteredBeforeItsTime) {
    struct Case {
        Phase phase;
        std::int64_t since;
        std::int64_t before;
        bool claimed;
    };
    const Case cases[] = {
        // A request in progress is never ended early, however long it takes.
        {Phase::kAnswering, 0, 100000, false},
        {Phase::kAwaitingRequest, 99, 100, true},
        {Phase::kAwaitingRequest, 100, 100, false},
        {Phase::kAwaitingRequest, 101, 100, false},
        // A stalled send, and a client that keeps sending after its reply: the drain is
        // ended by its entry time, whatever comes on the socket meanwhile.
        {Phase::kSending, 10, 100, true},
        {Phase::kSending, 150, 100, false},
        {Phase::kDraining, 10, 100, true},
        {Phase::kDraining, 150, 100, false},
    };
    for (const Case& c : cases) {
        ConnectionActivity activity;
        ASSERT_TRUE(activity.Enter(c.phase, [&c] { return c.since; }));
        EXPECT_EQ(activity.ClaimIfIdleSince(c.before), c.claimed)
            << "phase " << static_cast<int>(c.phase) << " since " << c.since << " before "
            << c.before;
        // Claimed once: a second pass finds it ending and leaves it alone, and the worker may
        // enter no phase after the claim.
        EXPECT_FALSE(activity.ClaimIfIdleSince(c.before));
        EXPECT_EQ(activity.Enter(Phase::kAnswering, [] { return std::int64_t{0}; }), !c.claimed);
    }
}

TEST(ConnectionActivity, AConnectionWhoseWorkerHasNotBegunIsNeverClaimed) {
    ConnectionActivity activity;
    EXPECT_FALSE(activity.ClaimIfIdleSince(ConnectionActivity::Now() + 100000));
    EXPECT_TRUE(activity.Enter(Phase::kAwaitingRequest, [] { return std::int64_t{0}; }));
}

TEST(ConnectionActivity, ASentPieceStampsTheSendAfresh) {
    ConnectionActivity activity;
    ASSERT_TRUE(activity.Enter(Phase::kSending, [] { return std::int64_t{10}; }));
    activity.Stamp(500);
    EXPECT_FALSE(activity.ClaimIfIdleSince(400));
    EXPECT_TRUE(activity.ClaimIfIdleSince(501));
}

// The race between a worker that has just got its request and a pass: the worker has
// looked at its phase (waiting for a request, long idle) and reads the clock to enter
// "answering"; the pass runs between the two. Whichever comes first wins, never both.
TEST(ConnectionActivity, AWorkerThatGetsItsRequestAsAPassClaimsItIsNeverServedAfterTheClaim) {
    ConnectionActivity activity;
    ASSERT_TRUE(activity.Enter(Phase::kAwaitingRequest, [] { return std::int64_t{0}; }));
    bool claimedMeanwhile = false;
    const bool served = activity.Enter(Phase::kAnswering, [&] {
        if (!claimedMeanwhile) {
            claimedMeanwhile = activity.ClaimIfIdleSince(1000);
        }
        return std::int64_t{1000};
    });
    EXPECT_TRUE(claimedMeanwhile);
    EXPECT_FALSE(served) << "the worker served a connection that the pass had claimed";

    // The other order: once the worker serves, the pass leaves the connection alone.
    ConnectionActivity other;
    ASSERT_TRUE(other.Enter(Phase::kAwaitingRequest, [] { return std::int64_t{0}; }));
    ASSERT_TRUE(other.Enter(Phase::kAnswering, [] { return std::int64_t{5}; }));
    EXPECT_FALSE(other.ClaimIfIdleSince(1000));
}

// A registry whose interruptions are recorded; the sockets are numbers only.
class RegistryPass : public ::testing::Test {
  protected:
    SocketActions Recording() {
        SocketActions recording;
        recording.close = [](SOCKET) {};
        recording.interrupt = [this](SOCKET socket) { interrupted.push_back(socket); };
        return recording;
    }

    ~RegistryPass() override {
        for (ConnectionRegistry::Entry* entry : entries) {
            registry.CloseAndRemove(entry);
        }
    }

    // Registers socket, which entered phase at since.
    void Hold(SOCKET socket, Phase phase, std::int64_t since) {
        ConnectionRegistry::Entry* entry = registry.Add(socket);
        ASSERT_NE(entry, nullptr);
        entries.push_back(entry);
        ASSERT_TRUE(ConnectionRegistry::ActivityOf(entry).Enter(phase, [since] { return since; }));
    }

    std::vector<SOCKET> Interrupted() {
        std::vector<SOCKET> sorted = interrupted;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

    std::vector<SOCKET> interrupted;
    ConnectionRegistry registry{Recording()};
    std::vector<ConnectionRegistry::Entry*> entries;
};

TEST_F(RegistryPass, OnePassEndsEveryConnectionThatQualifiesAndOnlyThose) {
    constexpr std::int64_t kBound = 1500;
    Hold(1, Phase::kAwaitingRequest, 0);
    Hold(2, Phase::kAnswering, 0);
    Hold(3, Phase::kDraining, 100);
    Hold(4, Phase::kSending, 200);
    Hold(5, Phase::kAwaitingRequest, 1000);
    Hold(6, Phase::kDraining, 1600);
    Hold(7, Phase::kSending, 1700);
    PressureScan scan(kBound);
    // At 1699 a connection must have been idle since before 199.
    const std::optional<std::int64_t> before = scan.IdleBefore(1699);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(registry.InterruptIdleSince(*before), 2);
    EXPECT_EQ(Interrupted(), (std::vector<SOCKET>{1, 3}));
    // Within the interval no pass is due; the next one reaches the connections that have
    // been idle for the bound by then, and not those it has already ended.
    EXPECT_FALSE(scan.IdleBefore(1700).has_value());
    const std::optional<std::int64_t> later = scan.IdleBefore(3200);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(registry.InterruptIdleSince(*later), 3);
    EXPECT_EQ(Interrupted(), (std::vector<SOCKET>{1, 3, 4, 5, 6}));
}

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
