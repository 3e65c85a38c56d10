// Where a connection's worker stands, and the claim that settles a worker's race with a
// pass of the listening thread, with times in milliseconds that each case chooses.
#include "net/ConnectionActivity.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using Phase = ConnectionActivity::Phase;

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

}  // namespace
