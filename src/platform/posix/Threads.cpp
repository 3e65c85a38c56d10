// Win32 threads and mutexes, supplied on POSIX with the standard library's own.
//
// A handle points to a KernelObject. A thread's state is shared between its handle and
// the running thread, so that closing the handle leaves the thread running, as on Windows.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/Platform.h"

namespace {

struct KernelObject {
    virtual ~KernelObject() = default;
};

struct ThreadState {
    std::mutex lock;
    std::condition_variable changed;
    bool resumed = false;
    bool finished = false;
};

struct ThreadObject : KernelObject {
    std::shared_ptr<ThreadState> state = std::make_shared<ThreadState>();
};

struct MutexObject : KernelObject {
    std::timed_mutex mutex;
};

std::atomic<DWORD> nextThreadId{1};

void RunThread(const std::shared_ptr<ThreadState>& state, LPTHREAD_START_ROUTINE routine,
               LPVOID parameter) {
    {
        std::unique_lock<std::mutex> guard(state->lock);
        state->changed.wait(guard, [&state] { return state->resumed; });
    }
    static_cast<void>(routine(parameter));
    std::lock_guard<std::mutex> guard(state->lock);
    state->finished = true;
    state->changed.notify_all();
}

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
    thread->state->resumed = (creationFlags & CREATE_SUSPENDED) == 0;
    try {
        std::thread(RunThread, thread->state, routine, parameter).detach();
    } catch (const std::system_error&) {
        delete thread;
        return nullptr;
    }
    if (threadId != nullptr) {
        *threadId = nextThreadId.fetch_add(1);
    }
    return thread;
}

DWORD ResumeThread(HANDLE handle) {
    auto* thread = dynamic_cast<ThreadObject*>(static_cast<KernelObject*>(handle));
    if (thread == nullptr) {
        return static_cast<DWORD>(-1);
    }
    std::lock_guard<std::mutex> guard(thread->state->lock);
    DWORD previousSuspendCount = thread->state->resumed ? 0 : 1;
    thread->state->resumed = true;
    thread->state->changed.notify_all();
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
    auto* object = static_cast<KernelObject*>(handle);
    if (auto* thread = dynamic_cast<ThreadObject*>(object)) {
        return WaitForThread(*thread->state, milliseconds);
    }
    if (auto* mutex = dynamic_cast<MutexObject*>(object)) {
        return WaitForMutex(mutex->mutex, milliseconds);
    }
    return WAIT_FAILED;
}

BOOL ReleaseMutex(HANDLE handle) {
    auto* mutex = dynamic_cast<MutexObject*>(static_cast<KernelObject*>(handle));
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
