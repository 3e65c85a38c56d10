// Win32 threads and mutexes, supplied on POSIX with the standard library's own.
//
// A handle points to a KernelObject. A thread's state is shared between its handle and
// the thread that runs it, so that closing the handle leaves the thread running, as on
// Windows.
//
// Creating an operating-system thread costs far more than a connection's work, so a
// thread whose routine has returned waits, for a while, to run the routine of the next
// CreateThread. Each routine still runs on a thread by itself from start to end; at most
// kMostIdleThreads threads wait at once, each for at most kIdleTimeout, and a few of them
// wait awake for kSpinTime first.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Platform.h"

namespace {

constexpr std::size_t kMostIdleThreads = 256;
constexpr std::chrono::seconds kIdleTimeout(30);
constexpr std::chrono::microseconds kSpinTime(1000);

// How many idle threads may wait awake at once: a few on a large machine, one on a small
// one, where a waiting thread would take a core from the threads that serve.
std::size_t MostSpinningThreads() {
    static const std::size_t most = [] {
        std::size_t cores = std::thread::hardware_concurrency();
        return std::max<std::size_t>(1, std::min<std::size_t>(4, cores / 4));
    }();
    return most;
}

enum class ObjectKind { kThread, kMutex };

struct KernelObject {
    explicit KernelObject(ObjectKind objectKind) : kind(objectKind) {}
    virtual ~KernelObject() = default;
    const ObjectKind kind;
};

struct ThreadState {
    std::mutex lock;
    std::condition_variable changed;
    bool resumed = false;
    bool finished = false;
};

// One routine to run, with the state that its handle shares.
struct Task {
    std::shared_ptr<ThreadState> state;
    LPTHREAD_START_ROUTINE routine = nullptr;
    LPVOID parameter = nullptr;
};

struct IdleThread;

struct ThreadObject : KernelObject {
    ThreadObject() : KernelObject(ObjectKind::kThread) {}
    std::shared_ptr<ThreadState> state = std::make_shared<ThreadState>();
    // A suspended thread's routine, held until ResumeThread hands it to the idle thread
    // reserved for it.
    Task pending;
    IdleThread* reserved = nullptr;
};

struct MutexObject : KernelObject {
    MutexObject() : KernelObject(ObjectKind::kMutex) {}
    std::timed_mutex mutex;
};

// Tries to take a lock a number of times without sleeping. The locks here are held for a
// few instructions at a time, so a short try saves the system calls of a sleep and a
// wake-up. Returns true when the lock is taken.
template <typename Mutex>
bool TryLockSoon(Mutex& mutex) {
    constexpr int kTries = 100;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (mutex.try_lock()) {
            return true;
        }
    }
    return false;
}

// Takes lock, trying a little before sleeping.
std::unique_lock<std::mutex> Acquire(std::mutex& lock) {
    if (TryLockSoon(lock)) {
        return std::unique_lock<std::mutex>(lock, std::adopt_lock);
    }
    return std::unique_lock<std::mutex>(lock);
}

template <typename Object>
Object* As(HANDLE handle, ObjectKind kind) {
    auto* object = static_cast<KernelObject*>(handle);
    return object != nullptr && object->kind == kind ? static_cast<Object*>(object) : nullptr;
}

void RunTask(const Task& task) {
    {
        std::unique_lock<std::mutex> guard(task.state->lock);
        task.state->changed.wait(guard, [&task] { return task.state->resumed; });
    }
    static_cast<void>(task.routine(task.parameter));
    std::lock_guard<std::mutex> guard(task.state->lock);
    task.state->finished = true;
    task.state->changed.notify_all();
}

// A thread whose routine has returned, as it waits for its next routine. It lives on that
// thread's stack for the thread's whole life.
struct IdleThread {
    std::mutex lock;
    std::condition_variable handed;
    Task task;
    bool hasTask = false;                // guarded by lock
    std::atomic<bool> taskReady{false};  // hasTask, readable without the lock
};

// The threads whose routines have returned, waiting for the next routine. A thread is
// reserved for a routine when the routine's handle is created and receives the routine
// when the handle is resumed. A few idle threads wait awake for a moment before they
// sleep, and those are reserved first, so that a routine that comes soon starts without
// the cost of waking a sleeping thread. Each waiting thread has a lock of its own, so that
// handing a routine to it meets only that thread; the shared lists are held for a push or
// a pop.
class IdleThreads {
  public:
    // Reserves a waiting thread for a routine to come. Returns it, or nullptr when none
    // waits. The thread waits until Hand gives it its routine.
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

    // Hands task to the thread that Reserve returned for it.
    static void Hand(IdleThread& thread, Task task) {
        std::unique_lock<std::mutex> guard = Acquire(thread.lock);
        thread.task = std::move(task);
        thread.hasTask = true;
        thread.taskReady.store(true, std::memory_order_release);
        // Woken while the lock is held: once the lock is free, the thread may run its task
        // and end, and with it the record.
        thread.handed.notify_one();
    }

    // Waits for the next task as the idle thread self. Returns false when there are enough
    // idle threads already, or when none came in time and self was not reserved: the
    // calling thread then ends.
    bool Wait(IdleThread& self, Task& task) {
        bool spin = false;
        {
            std::unique_lock<std::mutex> guard = Acquire(lock);
            if (awake.size() + asleep.size() >= kMostIdleThreads) {
                return false;
            }
            spin = awake.size() < MostSpinningThreads();
            (spin ? awake : asleep).push_back(&self);
        }
        if (spin) {
            SpinForTask(self);
        }
        std::unique_lock<std::mutex> guard = Acquire(self.lock);
        for (;;) {
            if (self.hasTask) {
                task = std::move(self.task);
                self.task = Task{};
                self.hasTask = false;
                self.taskReady.store(false, std::memory_order_relaxed);
                return true;
            }
            bool timedOut = self.handed.wait_for(guard, kIdleTimeout) == std::cv_status::timeout;
            // A thread reserved meanwhile stays: its task is on the way.
            if (timedOut && !self.hasTask && Remove(self)) {
                return false;
            }
        }
    }

  private:
    // Waits awake for up to kSpinTime. When no task has come, self moves on to the threads
    // that sleep, unless a routine has reserved it meanwhile.
    void SpinForTask(IdleThread& self) {
        auto until = std::chrono::steady_clock::now() + kSpinTime;
        while (!self.taskReady.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        if (self.taskReady.load(std::memory_order_acquire)) {
            return;
        }
        std::unique_lock<std::mutex> guard = Acquire(lock);
        if (Take(self, awake)) {
            asleep.push_back(&self);
        }
    }

    // Takes self off the threads that sleep. Returns false when it is not among them,
    // because a routine has reserved it.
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
};

// Never destroyed: idle threads may still wait on it while the process exits.
IdleThreads& Idle() {
    static IdleThreads* const idle = new IdleThreads;
    return *idle;
}

void RunThread(Task task) {
    IdleThread self;
    do {
        RunTask(task);
        task = Task{};
    } while (Idle().Wait(self, task));
}

std::atomic<DWORD> nextThreadId{1};

DWORD WaitForThread(ThreadState& state, DWORD milliseconds) {
    std::unique_lock<std::mutex> guard(state.lock);
    auto finished = [&state] { return state.finished; };
    if (milliseconds == INFINITE) {
        state.changed.wait(guard, finished);
        return WAIT_OBJECT_0;
    }
    bool ended = state.changed.wait_for(guard, std::chrono::milliseconds(milliseconds), finished);
    return ended ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

DWORD WaitForMutex(std::timed_mutex& mutex, DWORD milliseconds) {
    if (TryLockSoon(mutex)) {
        return WAIT_OBJECT_0;
    }
    if (milliseconds == INFINITE) {
        mutex.lock();
        return WAIT_OBJECT_0;
    }
    bool owned = mutex.try_lock_for(std::chrono::milliseconds(milliseconds));
    return owned ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES /*attributes*/, std::size_t /*stackSize*/,
                    LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD creationFlags,
                    DWORD* threadId) {
    auto* thread = new (std::nothrow) ThreadObject;
    if (thread == nullptr) {
        return nullptr;
    }
    bool suspended = (creationFlags & CREATE_SUSPENDED) != 0;
    thread->state->resumed = !suspended;
    Task task{thread->state, routine, parameter};
    if (IdleThread* idle = Idle().Reserve()) {
        if (suspended) {
            thread->pending = std::move(task);
            thread->reserved = idle;
        } else {
            IdleThreads::Hand(*idle, std::move(task));
        }
    } else {
        try {
            std::thread(RunThread, std::move(task)).detach();
        } catch (const std::system_error&) {
            delete thread;
            return nullptr;
        }
    }
    if (threadId != nullptr) {
        *threadId = nextThreadId.fetch_add(1);
    }
    return thread;
}

DWORD ResumeThread(HANDLE handle) {
    auto* thread = As<ThreadObject>(handle, ObjectKind::kThread);
    if (thread == nullptr) {
        return static_cast<DWORD>(-1);
    }
    DWORD previousSuspendCount = 0;
    {
        std::lock_guard<std::mutex> guard(thread->state->lock);
        previousSuspendCount = thread->state->resumed ? 0 : 1;
        thread->state->resumed = true;
        thread->state->changed.notify_all();
    }
    if (thread->reserved != nullptr) {
        IdleThreads::Hand(*thread->reserved, std::move(thread->pending));
        thread->pending = Task{};
        thread->reserved = nullptr;
    }
    return previousSuspendCount;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES /*attributes*/, BOOL initialOwner, const char* /*name*/) {
    auto* mutex = new (std::nothrow) MutexObject;
    if (mutex != nullptr && initialOwner != FALSE) {
        mutex->mutex.lock();
    }
    return mutex;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (auto* thread = As<ThreadObject>(handle, ObjectKind::kThread)) {
        return WaitForThread(*thread->state, milliseconds);
    }
    if (auto* mutex = As<MutexObject>(handle, ObjectKind::kMutex)) {
        return WaitForMutex(mutex->mutex, milliseconds);
    }
    return WAIT_FAILED;
}

BOOL ReleaseMutex(HANDLE handle) {
    auto* mutex = As<MutexObject>(handle, ObjectKind::kMutex);
    if (mutex == nullptr) {
        return FALSE;
    }
    mutex->mutex.unlock();
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    if (handle == nullptr) {
        return FALSE;
    }
    delete static_cast<KernelObject*>(handle);
    return TRUE;
}

void Sleep(DWORD milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
