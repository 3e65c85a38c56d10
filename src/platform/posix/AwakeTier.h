// Whether a pool thread whose job has returned waits awake for its next job, and for how
// long: the spin policy of the idle-thread pool, kept apart from its threads and its clock
// so that it can be held to its rules case by case.
//
// A thread that waits awake starts its next job without the cost of a sleep and a wake,
// which pays only while jobs come faster than a thread can sleep and be woken; otherwise a
// spinning thread burns a core for nothing. So the tier learns, as the pool runs, two
// moving averages:
// - the time between hand-offs (the calls that ask for a waiting thread);
// - what a sleep and a wake cost: the time from a hand-off to the woken thread's start,
//   held between kLeastWakeCost and kMostWakeCost, since on a busy machine a wake takes as
//   long as the machine's other work makes it wait, which says nothing of its own cost.
// A thread may wait awake only while hand-offs come within kAwakeWorth wakes of each
// other, and for at most kLongestAwakeWait. And a credit bounds the processor time that
// waiting awake takes: every job earns as much awake time as it ran, the credit holds at
// most kLongestAwakeWait for each thread that may wait awake, and each allowance is taken
// from it when it is given; what a thread did not spend of it comes back with its next
// job. So spinning never takes more processor time than the jobs ran, and a pool with no
// jobs has no credit and every thread asleep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

namespace platform::posix::awaketier {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr int kAwakeWorth = 3;
constexpr nanoseconds kLongestAwakeWait = std::chrono::milliseconds(1);
// An allowance shorter than this is not worth a spin: the thread sleeps at once.
constexpr nanoseconds kShortestAwakeWait = std::chrono::microseconds(2);
constexpr nanoseconds kLeastWakeCost = std::chrono::microseconds(20);
constexpr nanoseconds kMostWakeCost = std::chrono::microseconds(50);
// Longer times between hand-offs say only "long": capped, so that one lull does not stand
// for many hand-offs afterwards.
constexpr nanoseconds kLongestGapSample = std::chrono::milliseconds(10);

// A moving average of a time, kept by threads that report samples without a lock.
class MovingAverage {
  public:
    explicit MovingAverage(nanoseconds first) : nanos(first.count()) {}

    // Returns the average. Does not fail.
    nanoseconds Value() const { return nanoseconds(nanos.load(std::memory_order_relaxed)); }

    // Moves the average a sixteenth of the way towards sample, held between least and most,
    // so that a short burst does not stand for the load. Two threads that report at once
    // may lose one sample: an average can spare it. Does not fail.
    void Add(nanoseconds sample, nanoseconds least, nanoseconds most);

  private:
    std::atomic<nanoseconds::rep> nanos;
};

// What the pool has learnt about whether waiting awake pays. Every call but NoteWake must
// be made under one lock of the caller's; NoteWake may be called without it.
class AwakeTier {
  public:
    // Takes how many threads may wait awake at once, at least one.
    explicit AwakeTier(std::size_t mostAwakeThreads);

    // Notes a hand-off that asks for a waiting thread at now.
    void NoteHandOff(Clock::time_point now);

    // Notes that a sleeping thread started its job latency after it was handed over.
    void NoteWake(nanoseconds latency);

    // Credits a job that ran for ranFor, and the awake time that its thread was allowed
    // before and did not spend.
    void Earn(nanoseconds ranFor, nanoseconds unspent);

    // Returns how long a thread that joins the waiting threads now may wait awake, and
    // takes it from the credit; zero when it should sleep at once.
    nanoseconds Allowance();

  private:
    const nanoseconds mostCredit;
    Clock::time_point lastHandOff{};
    nanoseconds credit{0};
    MovingAverage gap{kLongestGapSample};
    MovingAverage wake{kLeastWakeCost};
};

}  // namespace platform::posix::awaketier
