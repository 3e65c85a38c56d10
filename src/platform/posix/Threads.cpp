// Win32 threads and mutexes, supplied on POSIX with the standard library's own.
//
// A handle points to a KernelObject. A thread's state is shared between its handle and
// the routine that runs, so that closing the handle leaves the thread running, as on
// Windows. The routines run on the threads of the idle-thread pool (IdleThreadPool.h),
// since creating an operating-system thread costs far more than a connection's work.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/Platform.h"
#include "platform/posix/IdleThreadPool.h"
#include "platform/posix/LockSoon.h"

namespace {

namespace idlethreads = platform::posix::idlethreads;
namespace locksoon = platform::posix::locksoon;

enum class ObjectKind { kThread, kMutex };

struct KernelObject {
    explicit KernelObject(ObjectKind objectKind) : kind(objectKind) {}
    virtual ~KernelObject() = default;
    const ObjectKind kind;
};

// A thread's routine and where it stands, shared by its handle and the pool thread that
// runs it.
struct ThreadState {
    ThreadState(LPTHREAD_START_ROUTINE startRoutine, LPVOID startParameter, bool running)
        : routine(startRoutine), parameter(startParameter), resumed(running) {}
    const LPTHREAD_START_ROUTINE routine;
    const LPVOID parameter;
    std::mutex lock;
    std::condition_variable changed;
    bool resumed;           // guarded by lock
    bool finished = false;  // guarded by lock
};

struct ThreadObject : KernelObject {
    explicit ThreadObject(std::shared_ptr<ThreadState> threadState) noexcept
        : KernelObject(ObjectKind::kThread), state(std::move(threadState)) {}
    const std::shared_ptr<ThreadState> state;
    // A suspended thread's pool thread, set aside for it until ResumeThread hands it the
    // routine; nullptr when the routine is already with a thread of its own.
    idlethreads::IdleThread* reserved = nullptr;
};

struct MutexObject : KernelObject {
    MutexObject() : KernelObject(ObjectKind::kMutex) {}
    std::timed_mutex mutex;
};

template <typename Object>
Object* As(HANDLE handle, ObjectKind kind) {
    auto* object = static_cast<KernelObject*>(handle);
    return object != nullptr && object->kind == kind ? static_cast<Object*>(object) : nullptr;
}

// Returns the shared state of a new thread, or nullptr when memory ran out.
std::shared_ptr<ThreadState> MakeThreadState(LPTHREAD_START_ROUTINE routine, LPVOID parameter,
                                             bool running) noexcept {
    try {
        return std::make_shared<ThreadState>(routine, parameter, running);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The pool's job for one thread: waits until the thread is resumed, runs its routine and
// marks the thread finished.
void RunRoutine(const std::shared_ptr<void>& context) {
    auto& state = *static_cast<ThreadState*>(context.get());
    {
        std::unique_lock<std::mutex> guard(state.lock);
        state.changed.wait(guard, [&state] { return state.resumed; });
    }
    static_cast<void>(state.routine(state.parameter));
    std::lock_guard<std::mutex> guard(state.lock);
    state.finished = true;
    state.changed.notify_all();
}

idlethreads::Job JobOf(const std::shared_ptr<ThreadState>& state) noexcept {
    return idlethreads::Job{RunRoutine, state};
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
    if (locksoon::TryLockSoon(mutex)) {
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
    const bool suspended = (creationFlags & CREATE_SUSPENDED) != 0;
    std::shared_ptr<ThreadState> state = MakeThreadState(routine, parameter, !suspended);
    if (state == nullptr) {
        return nullptr;
    }
    auto* thread = new (std::nothrow) ThreadObject(state);
    if (thread == nullptr) {
        return nullptr;
    }
    if (idlethreads::IdleThread* idle = idlethreads::Reserve()) {
        if (suspended) {
            thread->reserved = idle;
        } else {
            idlethreads::Hand(*idle, JobOf(state));
        }
    } else if (!idlethreads::Start(JobOf(state))) {
        delete thread;
        return nullptr;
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
        idlethreads::Hand(*thread->reserved, JobOf(thread->state));
        thread->reserved = nullptr;
    }
    return previousSuspendCount;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES /*attributes*/, BOOL initialOwner, const char* /*name*/) {
    auto* mutex = new (std::nothrow) MutexObject;
    // An initial owner holds the new mutex as a wait would have given it to it.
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
