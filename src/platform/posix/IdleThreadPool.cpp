// The pool of idle threads; IdleThreadPool.h says what a caller can rely on.
//
// How long a thread waits: once its job has returned, a thread waits for the next one in
// two tiers. It may first wait awake, spinning, for as long as the awake tier allows it
// (AwakeTier.h); then it sleeps until kIdleTimeout has passed since it began to sleep.
// When no job has come by then, the thread ends, unless a hand-off has set it aside
// meanwhile: it then waits for that job with no bound. At most kMostIdleThreads threads
// wait at once; a thread whose job returns while that many wait ends at once.
//
// The pool sets nothing of the C library's allocator and gives no memory back: what the
// allocator keeps of freed memory is decided in one place, with the reply blocks that make
// up most of it (ReplyBudget), and its settings are made with the others in Allocator.cpp.
#include "platform/posix/IdleThreadPool.h"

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

#include "platform/posix/AwakeTier.h"
#include "platform/posix/LockSoon.h"
#include "platform/posix/UsableCores.h"

namespace platform::posix::idlethreads {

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

namespace {

using locksoon::Acquire;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr std::chrono::seconds kIdleTimeout(30);

// How many idle threads may wait awake at once: one fewer than the usable cores, so that
// the accepting thread keeps a core of its own, at least one and at most four. Fewer awake
// threads than the cores can serve would make most hand-offs wake a sleeping thread, which
// costs the handing thread a system call each time; more would spin on cores that the
// accepting thread and the running jobs need.
std::size_t MostAwakeThreads() {
    static const std::size_t most =
        std::max<std::size_t>(1, std::min<std::size_t>(4, usablecores::UsableCores() - 1));
    return most;
}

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
    Pool() : tier(MostAwakeThreads()) {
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
    // Guarded by lock, apart from NoteWake (see AwakeTier).
    awaketier::AwakeTier tier;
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

}  // namespace platform::posix::idlethreads
