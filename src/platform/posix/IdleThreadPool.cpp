// The pool of idle threads; IdleThreadPool.h says what a caller can rely on.
//
// How long a thread waits: once its job has returned, a thread waits for the next one in
// two tiers. While fewer than MostAwakeThreads() threads do so, it first waits awake for
// up to kAwakeTime. Then it sleeps until kIdleTimeout has passed since it began to sleep;
// when no job has come by then, and none is on its way, the thread ends. A thread that
// Reserve has set aside waits for its job with no bound. At most kMostIdleThreads threads
// wait at once; a thread whose job returns while that many wait ends at once.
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
};

}  // namespace idlethreads

namespace {

using idlethreads::IdleThread;
using idlethreads::Job;
using locksoon::Acquire;

constexpr std::size_t kMostIdleThreads = 256;
constexpr std::chrono::seconds kIdleTimeout(30);

// The awake tier. A few threads wait awake for a moment before they sleep, and those are
// set aside first, so that a job that comes soon starts without the cost of waking a
// sleeping thread. Whether the tier pays for the cores it takes is a matter for the
// benchmark; it lives here, in these two functions and their constant, and in the
// awake list of Pool.
constexpr std::chrono::microseconds kAwakeTime(1000);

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

// Waits awake for up to kAwakeTime for a job to be handed to self. Returns true when one
// has come.
bool WaitAwake(const IdleThread& self) {
    auto until = std::chrono::steady_clock::now() + kAwakeTime;
    while (!self.jobReady.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    return self.jobReady.load(std::memory_order_acquire);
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
        std::unique_lock<std::mutex> guard = Acquire(lock);
        std::vector<IdleThread*>& from = awake.empty() ? asleep : awake;
        if (from.empty()) {
            return nullptr;
        }
        IdleThread* thread = from.back();
        from.pop_back();
        return thread;
    }

    // Waits for the next job as the idle thread self and moves it into job. Returns false
    // when enough threads wait already, or when none came in time and self was not set
    // aside: the calling thread then ends.
    bool Wait(IdleThread& self, Job& job) {
        if (!Join(self)) {
            return false;
        }
        std::unique_lock<std::mutex> guard = Acquire(self.lock);
        const auto deadline = std::chrono::steady_clock::now() + kIdleTimeout;
        while (!self.hasJob) {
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
        job = std::move(self.job);
        self.job = Job{};
        self.hasJob = false;
        self.jobReady.store(false, std::memory_order_relaxed);
        return true;
    }

  private:
    // Adds self to the waiting threads, to those awake when there is room among them, and
    // waits awake there first. Returns false when enough threads wait already.
    bool Join(IdleThread& self) {
        bool awakeTier = false;
        {
            std::unique_lock<std::mutex> guard = Acquire(lock);
            if (awake.size() + asleep.size() >= kMostIdleThreads) {
                return false;
            }
            awakeTier = awake.size() < MostAwakeThreads();
            // Within the room reserved up front: no allocation, so no failure.
            (awakeTier ? awake : asleep).push_back(&self);
        }
        if (awakeTier && !WaitAwake(self)) {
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
        const auto now = std::chrono::steady_clock::now();
        {
            std::unique_lock<std::mutex> guard = Acquire(lock);
            const bool lastToEnd = awake.empty() && asleep.empty();
            if (!lastToEnd && now - lastTrim < kIdleTimeout) {
                return;
            }
            lastTrim = now;
        }
        static_cast<void>(malloc_trim(0));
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
    std::chrono::steady_clock::time_point lastTrim{};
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
        job.run(job.context);
        job = Job{};
        Pool* pool = ThePool();
        if (pool == nullptr || !pool->Wait(self, job)) {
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
