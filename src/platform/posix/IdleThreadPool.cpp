// The pool of idle threads; IdleThreadPool.h says what a caller can rely on.
//
// How long a thread waits: once its job has returned, a thread waits for the next one in
// two tiers. It may first wait awake, spinning, when waiting awake pays (see the awake tier
// below); then it sleeps until kIdleTimeout has passed since it began to sleep; when no job
// has come by then, and none is on its way, the thread ends. A thread that Reserve has set
// aside waits for its job with no bound. At most kMostIdleThreads threads wait at once; a
// thread whose job returns while that many wait ends at once.
//
// Memory: the C library keeps the blocks that threads free for the next blocks of the
// same size, which pays under load. The pool, made before the first job runs, caps the C
// library's memory pools at one per usable core, since each pool keeps up to a few large
// blocks' worth at its top for good; and a thread that ends for want of a job gives the
// rest of the freed memory back to the system, since the load that freed it is over.
#include "platform/posix/IdleThreadPool.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Platform.h"
#include "platform/posix/LockSoon.h"

namespace idlethreads {

// A thread whose job has returned, as it waits for its next job. It lives on that
// thread's stack for the thread's whole life.
struct IdleThread {
    std::mutex lock;
    std::condition_variable handed;
    Job job;
    bool hasJob = false;                // guarded by lock
    std::atomic<bool> jobReady{false};  // hasJob, readable without the lock
    // Guarded by lock: when Hand gave the job, for the pool to learn what a wake costs.
    std::chrono::steady_clock::time_point handedAt{};
    // The thread's own: the part of its last awake allowance that it did not spend.
    std::chrono::nanoseconds unspentAwake{0};
};

}  // namespace idlethreads

namespace {

using idlethreads::IdleThread;
using idlethreads::Job;
using locksoon::Acquire;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::size_t kMostIdleThreads = idlethreads::kMostIdleThreads;
constexpr std::chrono::seconds kIdleTimeout(30);

// The cores that the process may run on. A confined process (taskset, a container's
// processor set) may use fewer than the machine has, which hardware_concurrency counts.
std::size_t UsableCores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) != 0) {
        return std::max(1U, std::thread::hardware_concurrency());
    }
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&cores)));
}

// How many idle threads may wait awake at once: one fewer than the usable cores, so that
// the accepting thread keeps a core of its own, at least one and at most four. Measured on
// 2, 4 and 8 cores: fewer awake threads cost small replies up to a third of their rate,
// since each hand-off then wakes a sleeping thread (3 to 12 us for the waker).
std::size_t MostAwakeThreads() {
    static const std::size_t most =
        std::max<std::size_t>(1, std::min<std::size_t>(4, UsableCores() - 1));
    return most;
}

// The awake tier: a thread whose job has returned may spin for a moment before it sleeps,
// so that a job that comes soon starts without the cost of waking a sleeping thread. That
// pays only while jobs come faster than a thread can sleep and be woken; at a few thousand
// jobs a second a spinning thread burns a core for nothing. So the pool learns, as it runs,
// two moving averages:
// - the time between hand-offs (the calls of Reserve);
// - what a sleep and a wake cost: the time from Hand to the woken thread's start, held
//   between kLeastWakeCost and kMostWakeCost, since on a busy machine a wake takes as long
//   as the machine's other work makes it wait, which says nothing of its own cost.
// A thread waits awake only while hand-offs come within kAwakeWorth wakes of each other,
// for at most kLongestAwakeWait. A ceiling bounds the share of processor time that waiting
// awake takes: every job earns as much awake time as it ran (kAwakeShare), at most
// kLongestAwakeWait for each awake thread saved up, and a thread spends from it before it
// spins, so that waiting awake takes at most half of the pool's time. With no jobs there
// is no credit: an idle pool has every thread asleep.
constexpr int kAwakeWorth = 3;
constexpr nanoseconds kLongestAwakeWait = milliseconds(1);
constexpr nanoseconds kShortestAwakeWait = microseconds(2);
constexpr int kAwakeShare = 1;
constexpr nanoseconds kLeastWakeCost = microseconds(20);
constexpr nanoseconds kMostWakeCost = microseconds(50);
// Longer times between hand-offs say only "long": capped, so that one lull does not stand
// for many hand-offs afterwards.
constexpr nanoseconds kLongestGapSample = milliseconds(10);

// A moving average of a time, kept by threads that report samples without a lock.
class MovingAverage {
  public:
    explicit MovingAverage(nanoseconds first) : nanos(first.count()) {}

    nanoseconds Value() const { return nanoseconds(nanos.load(std::memory_order_relaxed)); }

    // Moves the average a sixteenth of the way towards sample, held between least and most,
    // so that a short burst does not stand for the load. Two threads that report at once
    // may lose one sample: an average can spare it.
    void Add(nanoseconds sample, nanoseconds least, nanoseconds most) {
        const nanoseconds held = std::min(most, std::max(least, sample));
        const nanoseconds average = Value();
        nanos.store((average + (held - average) / 16).count(), std::memory_order_relaxed);
    }

  private:
    std::atomic<nanoseconds::rep> nanos;
};

// What the pool has learnt about whether waiting awake pays. Guarded by the pool's lock,
// apart from the wake cost, which woken threads report without it.
class AwakeTier {
  public:
    // Notes a hand-off that asks for a waiting thread at now.
    void NoteHandOff(Clock::time_point now) {
        if (lastHandOff != Clock::time_point{}) {
            gap.Add(now - lastHandOff, nanoseconds(0), kLongestGapSample);
        }
        lastHandOff = now;
    }

    // Notes that a sleeping thread started its job latency after it was handed over.
    void NoteWake(nanoseconds latency) { wake.Add(latency, kLeastWakeCost, kMostWakeCost); }

    // Credits a job that ran for ranFor, and the awake time unspent that its thread was
    // allowed before and did not spend.
    void Earn(nanoseconds ranFor, nanoseconds unspent) {
        credit = std::min(MostCredit(), credit + ranFor * kAwakeShare + unspent);
    }

    // Returns how long a thread that joins the waiting threads now may wait awake, taken
    // from the credit; zero when it should sleep at once.
    nanoseconds Allowance() {
        if (gap.Value() > wake.Value() * kAwakeWorth) {
            return nanoseconds(0);
        }
        const nanoseconds allowed = std::min(kLongestAwakeWait, credit);
        if (allowed < kShortestAwakeWait) {
            return nanoseconds(0);
        }
        credit -= allowed;
        return allowed;
    }

  private:
    static nanoseconds MostCredit() {
        return kLongestAwakeWait * static_cast<int>(MostAwakeThreads());
    }

    Clock::time_point lastHandOff{};
    nanoseconds credit{0};
    MovingAverage gap{kLongestGapSample};
    MovingAverage wake{kLeastWakeCost};
};

// Waits awake for up to allowed for a job to be handed to self. Returns how much of
// allowed is left when one has come, or a negative time when none came.
nanoseconds WaitAwake(const IdleThread& self, nanoseconds allowed) {
    const auto start = Clock::now();
    const auto until = start + allowed;
    auto now = start;
    while (!self.jobReady.load(std::memory_order_acquire) && now < until) {
        std::this_thread::yield();
        now = Clock::now();
    }
    if (!self.jobReady.load(std::memory_order_acquire)) {
        return nanoseconds(-1);
    }
    return std::max(nanoseconds(0), nanoseconds(until - now));
}

// The threads that wait for a job. Each waiting thread has a lock of its own, so that
// handing a job to it meets only that thread; the shared lists are held for a push or a
// pop. Nothing here allocates once the pool exists: the lists have room for every thread
// that may wait.
class Pool {
  public:
    // Throws std::bad_alloc when the lists cannot be given their room.
    Pool() {
        // As many memory pools as usable cores, where the C library would make eight per
        // core of the machine; a setting that it refuses leaves its own in place.
        static_cast<void>(mallopt(M_ARENA_MAX, static_cast<int>(UsableCores())));
        awake.reserve(kMostIdleThreads);
        asleep.reserve(kMostIdleThreads);
    }

    // Sets aside a waiting thread, the most recently idle of those awake first. Returns
    // it, or nullptr when none waits.
    IdleThread* Reserve() {
        const auto now = Clock::now();
        std::unique_lock<std::mutex> guard = Acquire(lock);
        tier.NoteHandOff(now);
        std::vector<IdleThread*>& from = awake.empty() ? asleep : awake;
        if (from.empty()) {
            return nullptr;
        }
        IdleThread* thread = from.back();
        from.pop_back();
        return thread;
    }

    // Waits for the next job as the idle thread self, whose last job ran for ranFor, and
    // moves it into job. Returns false when enough threads wait already, or when none came
    // in time and self was not set aside: the calling thread then ends.
    bool Wait(IdleThread& self, nanoseconds ranFor, Job& job) {
        if (!Join(self, ranFor)) {
            return false;
        }
        std::unique_lock<std::mutex> guard = Acquire(self.lock);
        const auto deadline = Clock::now() + kIdleTimeout;
        bool slept = false;
        while (!self.hasJob) {
            slept = true;
            if (self.handed.wait_until(guard, deadline) == std::cv_status::no_timeout ||
                self.hasJob) {
                continue;
            }
            if (Remove(self)) {
                ReturnFreedMemory();
                return false;
            }
            // Set aside meanwhile: its job is on the way.
            self.handed.wait(guard, [&self] { return self.hasJob; });
        }
        if (slept) {
            tier.NoteWake(Clock::now() - self.handedAt);
        }
        job = std::move(self.job);
        self.job = Job{};
        self.hasJob = false;
        self.jobReady.store(false, std::memory_order_relaxed);
        return true;
    }

  private:
    // Adds self to the waiting threads, to those awake when there is room among them and
    // waiting awake pays, and waits awake there first. Returns false when enough threads
    // wait already.
    bool Join(IdleThread& self, nanoseconds ranFor) {
        nanoseconds allowed{0};
        {
            std::unique_lock<std::mutex> guard = Acquire(lock);
            if (awake.size() + asleep.size() >= kMostIdleThreads) {
                return false;
            }
            tier.Earn(ranFor, self.unspentAwake);
            if (awake.size() < MostAwakeThreads()) {
                allowed = tier.Allowance();
            }
            // Within the room reserved up front: no allocation, so no failure.
            (allowed > nanoseconds(0) ? awake : asleep).push_back(&self);
        }
        self.unspentAwake = nanoseconds(0);
        if (allowed == nanoseconds(0)) {
            return true;
        }
        self.unspentAwake = WaitAwake(self, allowed);
        if (self.unspentAwake < nanoseconds(0)) {
            self.unspentAwake = nanoseconds(0);
            std::unique_lock<std::mutex> guard = Acquire(lock);
            // Unless set aside meanwhile, self goes on to sleep among the others.
            if (Take(self, awake)) {
                asleep.push_back(&self);
            }
        }
        return true;
    }

    // Called by a thread that ends because no job came in time: gives the memory that the
    // C library keeps for freed blocks back to the system, when no trim has done so for
    // kIdleTimeout or when no other thread waits any more, so that a crowd of threads that
    // end together after a load trims once or twice rather than once each.
    void ReturnFreedMemory() {
        const auto now = Clock::now();
        {
            std::unique_lock<std::mutex> guard = Acquire(lock);
            const bool lastToEnd = awake.empty() && asleep.empty();
            if (!lastToEnd && now - lastTrim < kIdleTimeout) {
                return;
            }
            lastTrim = now;
        }
        platform::ReturnFreedMemory();
    }

    // Takes self off the threads that sleep. Returns false when it is not among them,
    // because it was set aside.
    bool Remove(IdleThread& self) {
        std::unique_lock<std::mutex> guard = Acquire(lock);
        return Take(self, asleep);
    }

    // With lock held: takes self out of threads. Returns false when it is not in it.
    static bool Take(IdleThread& self, std::vector<IdleThread*>& threads) {
        auto position = std::find(threads.begin(), threads.end(), &self);
        if (position == threads.end()) {
            return false;
        }
        threads.erase(position);
        return true;
    }

    std::mutex lock;
    // Guarded by lock, the most recently idle last: the threads that wait awake, and the
    // threads that sleep.
    std::vector<IdleThread*> awake;
    std::vector<IdleThread*> asleep;
    // Guarded by lock: when a thread last gave freed memory back.
    Clock::time_point lastTrim{};
    // Guarded by lock (see AwakeTier).
    AwakeTier tier;
};

// Returns the pool, or nullptr when it cannot be made for lack of memory; a later call
// tries again. Never destroyed: idle threads may still wait on it while the process exits.
Pool* ThePool() noexcept {
    try {
        static Pool* const pool = new Pool;
        return pool;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void RunPoolThread(Job job) {
    IdleThread self;
    for (;;) {
        const auto start = Clock::now();
        job.run(job.context);
        job = Job{};
        const nanoseconds ranFor = Clock::now() - start;
        Pool* pool = ThePool();
        if (pool == nullptr || !pool->Wait(self, ranFor, job)) {
            return;
        }
    }
}

}  // namespace

namespace idlethreads {

IdleThread* Reserve() noexcept {
    Pool* pool = ThePool();
    return pool == nullptr ? nullptr : pool->Reserve();
}

void Hand(IdleThread& thread, Job job) noexcept {
    std::unique_lock<std::mutex> guard = Acquire(thread.lock);
    thread.job = std::move(job);
    thread.hasJob = true;
    thread.handedAt = Clock::now();
    thread.jobReady.store(true, std::memory_order_release);
    // Woken while the lock is held: once the lock is free, the thread may run its job and
    // end, and with it the record.
    thread.handed.notify_one();
}

bool Start(Job job) noexcept {
    try {
        std::thread(RunPoolThread, std::move(job)).detach();
        return true;
    } catch (const std::exception&) {
        // std::system_error when the system has no thread to give, std::bad_alloc when
        // the thread's own record cannot be allocated.
        return false;
    }
}

}  // namespace idlethreads
