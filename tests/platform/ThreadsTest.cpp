// The Win32 thread and mutex calls as the server uses them, on either system.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/Platform.h"

namespace {

constexpr DWORD kLongestWait = 30000;

// A routine that counts its start, then waits until every routine of its round has started:
// it can end only if all of them run at the same time, each on a thread of its own.
struct Round {
    std::atomic<int> started{0};
    int size = 0;
};

DWORD WINAPI WaitForTheWholeRound(LPVOID parameter) {
    auto* round = static_cast<Round*>(parameter);
    round->started.fetch_add(1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongestWait);
    while (round->started.load() < round->size && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

DWORD WINAPI CountStart(LPVOID parameter) {
    static_cast<std::atomic<int>*>(parameter)->fetch_add(1);
    return 0;
}

TEST(Threads, ASuspendedThreadRunsOnlyOnceResumed) {
    std::atomic<int> starts{0};
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, CountStart, &starts, CREATE_SUSPENDED, &threadId);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(threadId, 0u);
    EXPECT_EQ(WaitForSingleObject(thread, 100), WAIT_TIMEOUT);
    EXPECT_EQ(starts.load(), 0);
    static_cast<void>(ResumeThread(thread));
    EXPECT_EQ(WaitForSingleObject(thread, kLongestWait), WAIT_OBJECT_0);
    EXPECT_EQ(starts.load(), 1);
    EXPECT_NE(CloseHandle(thread), FALSE);
}

// What a routine of the tests below shares with the test: how often it started, and when it
// may return.
struct Held {
    std::atomic<int> starts{0};
    std::atomic<bool> released{false};
    // The mutex that a routine owns until it is released, and whether it owns it now.
    HANDLE mutex = nullptr;
    std::atomic<bool> owned{false};
};

// Waits, bounded, until the test releases it.
void WaitUntilReleased(const Held& held) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongestWait);
    while (!held.released.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

DWORD WINAPI CountStartAndWaitUntilReleased(LPVOID parameter) {
    auto* held = static_cast<Held*>(parameter);
    held->starts.fetch_add(1);
    WaitUntilReleased(*held);
    return 0;
}

TEST(Threads, ResumeThreadSaysWhetherTheThreadWasSuspendedAndTheRoutineRunsOnce) {
    struct Case {
        const char* name;
        DWORD flags;
        // What the first ResumeThread returns: the suspend count before it.
        DWORD firstResume;
    };
    const Case cases[] = {
        {"created suspended", CREATE_SUSPENDED, 1},
        {"created running", 0, 0},
    };
    for (const Case& c : cases) {
        // A thread that has ended first, and time for it to go back to waiting: on POSIX the
        // new thread's routine then goes to a waiting thread of the pool, which a suspended
        // thread keeps set aside until it is resumed.
        std::atomic<int> earlier{0};
        HANDLE ended = CreateThread(nullptr, 0, CountStart, &earlier, 0, nullptr);
        ASSERT_NE(ended, nullptr) << c.name;
        EXPECT_EQ(WaitForSingleObject(ended, kLongestWait), WAIT_OBJECT_0) << c.name;
        static_cast<void>(CloseHandle(ended));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

        Held held;
        HANDLE thread =
            CreateThread(nullptr, 0, CountStartAndWaitUntilReleased, &held, c.flags, nullptr);
        ASSERT_NE(thread, nullptr) << c.name;
        EXPECT_EQ(ResumeThread(thread), c.firstResume) << c.name;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongestWait);
        while (held.starts.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(ResumeThread(thread), 0u) << c.name << ", resumed again while it runs";
        held.released.store(true);
        EXPECT_EQ(WaitForSingleObject(thread, kLongestWait), WAIT_OBJECT_0) << c.name;
        EXPECT_NE(CloseHandle(thread), FALSE) << c.name;
        // A routine run a second time would start soon after the first has returned.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(held.starts.load(), 1) << c.name;
    }
}

// Owns the mutex until the test releases it; Windows would give a mutex whose owner has
// ended to the next waiter.
DWORD WINAPI OwnTheMutexUntilReleased(LPVOID parameter) {
    auto* held = static_cast<Held*>(parameter);
    if (WaitForSingleObject(held->mutex, kLongestWait) != WAIT_OBJECT_0) {
        return 1;
    }
    held->owned.store(true);
    WaitUntilReleased(*held);
    static_cast<void>(ReleaseMutex(held->mutex));
    return 0;
}

TEST(Threads, AWaitForAThreadOrAMutexThatDoesNotComeEndsOnceItsTimeHasPassed) {
    constexpr DWORD kBound = 200;
    Held held;
    held.mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(held.mutex, nullptr);
    HANDLE owner = CreateThread(nullptr, 0, OwnTheMutexUntilReleased, &held, 0, nullptr);
    ASSERT_NE(owner, nullptr);
    HANDLE suspended =
        CreateThread(nullptr, 0, CountStartAndWaitUntilReleased, &held, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(suspended, nullptr);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongestWait);
    while (!held.owned.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(held.owned.load());
    const struct {
        const char* name;
        HANDLE handle;
    } waited[] = {{"a suspended thread", suspended},
                  {"a mutex that another thread owns", held.mutex}};
    for (const auto& item : waited) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(WaitForSingleObject(item.handle, kBound), WAIT_TIMEOUT) << item.name;
        const auto waitedFor = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        // A lower bound only, and a loose one: a wait may end late on a busy machine, never
        // early.
        EXPECT_GE(waitedFor.count(), kBound / 2) << item.name;
    }
    held.released.store(true);
    static_cast<void>(ResumeThread(suspended));
    EXPECT_EQ(WaitForSingleObject(owner, kLongestWait), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(suspended, kLongestWait), WAIT_OBJECT_0);
    // Released by its owner: the wait takes it at once.
    EXPECT_EQ(WaitForSingleObject(held.mutex, kLongestWait), WAIT_OBJECT_0);
    static_cast<void>(ReleaseMutex(held.mutex));
    static_cast<void>(CloseHandle(owner));
    static_cast<void>(CloseHandle(suspended));
    static_cast<void>(CloseHandle(held.mutex));
}

TEST(Threads, EveryRoutineRunsOnAThreadOfItsOwnRoundAfterRound) {
    // Later rounds may reuse the threads of earlier ones; each routine still has one to
    // itself, or the round could never end.
    for (int size : {1, 8, 64, 64, 200}) {
        Round round;
        round.size = size;
        std::vector<HANDLE> threads;
        for (int i = 0; i < size; ++i) {
            HANDLE thread =
                CreateThread(nullptr, 0, WaitForTheWholeRound, &round, CREATE_SUSPENDED, nullptr);
            ASSERT_NE(thread, nullptr);
            static_cast<void>(ResumeThread(thread));
            threads.push_back(thread);
        }
        for (HANDLE thread : threads) {
            EXPECT_EQ(WaitForSingleObject(thread, kLongestWait), WAIT_OBJECT_0);
            static_cast<void>(CloseHandle(thread));
        }
        EXPECT_EQ(round.started.load(), size);
    }
}

TEST(Threads, AMutexAdmitsOneOwnerAtATime) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    long counter = 0;
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 8; ++worker) {
        workers.emplace_back([mutex, &counter] {
            for (int i = 0; i < 10000; ++i) {
                ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
                ++counter;
                static_cast<void>(ReleaseMutex(mutex));
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(counter, 80000);
    EXPECT_NE(CloseHandle(mutex), FALSE);
}

}  // namespace
