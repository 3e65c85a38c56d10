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
