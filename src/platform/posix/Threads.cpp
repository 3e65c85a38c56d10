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
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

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

struct ThreadObject : KernelObject {
    ThreadObject() : KernelObject(ObjectKind::kThread) {}
    std::shared_ptr<ThreadState> state = std::make_shared<ThreadState>();
    // A suspended thread's routine, held until ResumeThread hands it to a thread.
    Task pending;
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

// The threads whose routines have returned, waiting for the next routine. A thread is
// reserved for a routine when the routine's handle is created and receives the routine
// when the handle is resumed, so that starting a routine wakes one thread once.
class IdleThreads {
  public:
    // Reserves a waiting thread for a routine to come. Returns false when none is free.
    bool Reserve() {
        std::unique_lock<std::mutex> guard = Acquire(lock);
        if (waiting <= reserved + tasks.size()) {
            return false;
        }
        ++reserved;
        return true;
    }

    // Hands task to the thread that Reserve set aside for it.
    void Hand(Task task) {
        bool wake = false;
        {
            std::unique_lock<std::mutex> guard = Acquire(lock);
            tasks.push_back(std::move(task));
            queued.fetch_add(1, std::memory_order_relaxed);
            --reserved;
            wake = spinning == 0;
        }
        // Woken once the lock is free, so that the thread does not wake only to wait for it.
        if (wake) {
            arrived.notify_one();
        }
    }

    // Waits for the next task as one of the idle threads. Returns false when there are
    // enough idle threads already, or when none came in time and none is reserved: the
    // calling thread then ends.
    bool Wait(Task& task) {
        std::unique_lock<std::mutex> guard = Acquire(lock);
        if (waiting >= kMostIdleThreads) {
            return false;
        }
        ++waiting;
        bool spun = false;
        for (;;) {
            if (!tasks.empty()) {
                task = std::move(tasks.front());
                tasks.pop_front();
                queued.fetch_sub(1, std::memory_order_relaxed);
                --waiting;
                // A spinning thread takes tasks without being woken; pass any further
                // task on to a sleeping one.
                if (!tasks.empty()) {
                    arrived.notify_one();
                }
                return true;
            }
            if (!spun && spinning < MostSpinningThreads()) {
                // A few idle threads wait awake for a moment, so that a task that comes
                // soon starts without the cost of waking a sleeping thread.
                ++spinning;
                guard.unlock();
                SpinForTask();
                guard.lock();
                --spinning;
                spun = true;
                continue;
            }
            bool timedOut = arrived.wait_for(guard, kIdleTimeout) == std::cv_status::timeout;
            if (timedOut && tasks.empty() && waiting > reserved) {
                --waiting;
                return false;
            }
        }
    }

  private:
    void SpinForTask() const {
        auto until = std::chrono::steady_clock::now() + kSpinTime;
        while (queued.load(std::memory_order_relaxed) == 0 &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
    }

    std::mutex lock;
    std::condition_variable arrived;
    std::atomic<std::size_t> queued{0};  // tasks.size(), readable without the lock
    std::size_t spinning = 0;
    std::deque<Task> tasks;
    std::size_t waiting = 0;   // threads inside Wait
    std::size_t reserved = 0;  // of those, set aside for a routine still to be handed
};

// Never destroyed: idle threads may still wait on it while the process exits.
IdleThreads& Idle() {
    static IdleThreads* const idle = new IdleThreads;
    return *idle;
}

void RunThread(Task task) {
    do {
        RunTask(task);
        task = Task{};
    } while (Idle().Wait(task));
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
    if (Idle().Reserve()) {
        if (suspended) {
            thread->pending = std::move(task);
        } else {
            Idle().Hand(std::move(task));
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
    if (thread->pending.routine != nullptr) {
        Idle().Hand(std::move(thread->pending));
        thread->pending = Task{};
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
