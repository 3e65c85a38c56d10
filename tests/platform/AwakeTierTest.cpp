// The spin policy of the idle-thread pool, case by case, with the times given by the test.
#include "platform/posix/AwakeTier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <random>
#include <vector>

namespace platform::posix {
namespace {

using awaketier::AwakeTier;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// One call, or a run of calls, on a tier, and what must come of it.
struct Step {
    enum Call { kHandOffs, kWakes, kEarn, kAllowance } call;
    // kHandOffs: how many, one every `time`; kWakes: how many, each of latency `time`.
    int count;
    nanoseconds time;
    // kEarn: what the job ran for (time) and what its thread left unspent (unspent);
    // kAllowance: the allowance it must give (time).
    nanoseconds unspent;
};

struct Script {
    const char* name;
    std::size_t mostAwake;
    std::vector<Step> steps;
};

// Enough samples to move an average most of the way to a steady value.
constexpr int kSettle = 200;

Step HandOffs(nanoseconds every) {
    return {Step::kHandOffs, kSettle, every, {}};
}
Step Wakes(nanoseconds latency) {
    return {Step::kWakes, kSettle, latency, {}};
}
Step Earn(nanoseconds ranFor, nanoseconds unspent = {}) {
    return {Step::kEarn, 1, ranFor, unspent};
}
Step Allowance(nanoseconds expected) {
    return {Step::kAllowance, 1, expected, {}};
}

TEST(AwakeTier, AllowsWaitingAwakeOnlyWhenItPaysAndOnlyOfTheCreditTheJobsEarned) {
    // Wakes cost 20 us unless a case says otherwise, so hand-offs within 60 us make waiting
    // awake pay.
    const Script scripts[] = {
        {"no job has run: no credit, so every thread sleeps",
         4,
         {HandOffs(microseconds(5)), Allowance({}), Allowance({})}},
        {"a job earns as much as it ran, and the allowance spends it",
         4,
         {HandOffs(microseconds(5)), Earn(microseconds(300)), Allowance(microseconds(300)),
          Allowance({}), Earn(microseconds(100)), Allowance(microseconds(100)), Allowance({})}},
        {"what a thread did not spend comes back with its next job",
         4,
         {HandOffs(microseconds(5)), Earn(microseconds(800)), Allowance(microseconds(800)),
          Earn({}, microseconds(500)), Allowance(microseconds(500)), Allowance({})}},
        {"an allowance is at most a millisecond, the credit a millisecond per awake thread",
         2,
         {HandOffs(microseconds(5)), Earn(milliseconds(50)), Allowance(milliseconds(1)),
          Allowance(milliseconds(1)), Allowance({})}},
        {"jobs that come slower than a wake: sleep, and the credit is kept",
         4,
         {HandOffs(milliseconds(2)), Earn(microseconds(400)), Allowance({}),
          HandOffs(microseconds(5)), Allowance(microseconds(400))}},
        {"a costly wake makes waiting awake pay at longer gaps",
         4,
         {HandOffs(microseconds(120)), Earn(microseconds(400)), Allowance({}),
          Wakes(microseconds(900)), Allowance(microseconds(400))}},
        {"a wake's cost is held to its bounds: a very slow one pays no more than 50 us",
         4,
         {HandOffs(microseconds(200)), Wakes(milliseconds(5)), Earn(microseconds(400)),
          Allowance({})}},
        // Capped at 10 ms, a second of lull passes within a hundred hand-offs at 5 us; taken
        // whole, it would stand for well over a hundred.
        {"a lull between hand-offs counts as one long gap, not as many",
         4,
         {HandOffs(microseconds(5)),
          Earn(microseconds(400)),
          {Step::kHandOffs, 1, std::chrono::seconds(1), {}},
          {Step::kHandOffs, 100, microseconds(5), {}},
          Allowance(microseconds(400))}},
        {"an allowance too short to be worth a spin is not given",
         4,
         {HandOffs(microseconds(5)), Earn(nanoseconds(1500)), Allowance({}), Earn(nanoseconds(500)),
          Allowance(microseconds(2))}},
    };
    for (const Script& script : scripts) {
        AwakeTier tier(script.mostAwake);
        // Not the clock's zero, which the tier takes for "no hand-off yet".
        auto now = awaketier::Clock::time_point{} + std::chrono::hours(1);
        int index = 0;
        for (const Step& step : script.steps) {
            switch (step.call) {
                case Step::kHandOffs:
                    for (int handOff = 0; handOff < step.count; ++handOff) {
                        now += step.time;
                        tier.NoteHandOff(now);
                    }
                    break;
                case Step::kWakes:
                    for (int wake = 0; wake < step.count; ++wake) {
                        tier.NoteWake(step.time);
                    }
                    break;
                case Step::kEarn:
                    tier.Earn(step.time, step.unspent);
                    break;
                case Step::kAllowance:
                    EXPECT_EQ(tier.Allowance().count(), step.time.count())
                        << script.name << ", step " << index;
                    break;
            }
            ++index;
        }
    }
}

TEST(AwakeTier, WaitingAwakeNeverTakesMoreThanTheJobsRan) {
    // Jobs of random lengths, each thread spending a random part of its allowance: what all
    // threads spent awake stays within what the jobs ran, at every step.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> ranMicros(0, 400);
    std::uniform_int_distribution<int> spentShare(0, 100);
    AwakeTier tier(4);
    auto now = awaketier::Clock::time_point{} + std::chrono::hours(1);
    nanoseconds ran{0};
    nanoseconds spent{0};
    nanoseconds unspent{0};
    for (int job = 0; job < 5000; ++job) {
        now += microseconds(5);
        tier.NoteHandOff(now);
        const nanoseconds ranFor = microseconds(ranMicros(random));
        ran += ranFor;
        tier.Earn(ranFor, unspent);
        const nanoseconds allowed = tier.Allowance();
        const nanoseconds used = allowed * spentShare(random) / 100;
        spent += used;
        unspent = allowed - used;
        ASSERT_LE(spent.count(), ran.count()) << "job " << job;
    }
    // The test's own check: with jobs this frequent, the threads did wait awake.
    EXPECT_GT(spent.count(), 0);
}

}  // namespace
}  // namespace platform::posix
