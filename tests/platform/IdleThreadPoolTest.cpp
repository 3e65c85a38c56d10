// The pool of idle threads behind CreateThread on POSIX, held to what its callers rely on.
#include "platform/posix/IdleThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/FailingAllocation.h"

namespace {

constexpr auto kLongestWait = std::chrono::seconds(30);

// What the jobs of one test share with it.
struct Board {
    std::mutex lock;
    std::set<std::thread::id> threads;  // the threads the jobs ran on
    std::vector<int> markers;           // each job's view of the thread-local marker
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    int roundSize = 0;
};

thread_local int marker = 0;

void WaitUntil(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + kLongestWait;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

idlethreads::Job JobOf(void (*run)(Board&), const std::shared_ptr<Board>& board) {
    // The board leads the way to run: the job's context is a pair of both.
    struct Context {
        void (*run)(Board&);
        std::shared_ptr<Board> board;
    };
    auto context = std::make_shared<Context>(Context{run, board});
    return idlethreads::Job{[](const std::shared_ptr<void>& held) {
                                auto& own = *static_cast<Context*>(held.get());
                                own.run(*own.board);
                                own.board->finished.fetch_add(1);
                            },
                            context};
}

// Records the thread and its marker, then sets the marker for a later job to see.
void RecordAndMark(Board& board) {
    std::lock_guard<std::mutex> guard(board.lock);
    board.threads.insert(std::this_thread::get_id());
    board.markers.push_back(marker);
    marker = 42;
}

// Hands job to a waiting thread as soon as one waits. Returns false when none came in time.
bool HandToAWaitingThread(idlethreads::Job job) {
    idlethreads::IdleThread* idle = nullptr;
    WaitUntil([&idle] { return (idle = idlethreads::Reserve()) != nullptr; });
    if (idle == nullptr) {
        return false;
    }
    idlethreads::Hand(*idle, std::move(job));
    return true;
}

TEST(IdleThreadPool, AThreadWhoseJobReturnedRunsTheNextWithItsThreadLocalState) {
    auto first = std::make_shared<Board>();
    ASSERT_TRUE(idlethreads::Start(JobOf(RecordAndMark, first)));
    WaitUntil([&first] { return first->finished.load() == 1; });
    ASSERT_EQ(first->finished.load(), 1);

    // The one thread of the pool is the one that ran the first job.
    auto second = std::make_shared<Board>();
    ASSERT_TRUE(HandToAWaitingThread(JobOf(RecordAndMark, second)));
    WaitUntil([&second] { return second->finished.load() == 1; });
    ASSERT_EQ(second->finished.load(), 1);
    EXPECT_EQ(second->threads, first->threads);
    EXPECT_EQ(first->markers, std::vector<int>{0});
    EXPECT_EQ(second->markers, std::vector<int>{42});
}

// Lets allocations on this thread fail from now on, then returns once the whole round
// has started, so that all of the round's threads go back to the pool at about once.
void FailAllocationsAndReturnWithTheRound(Board& board) {
    board.started.fetch_add(1);
    WaitUntil([&board] { return board.started.load() >= board.roundSize; });
    failingallocation::FailAfter(0);
}

void AllowAllocationsAndRecord(Board& board) {
    failingallocation::AllowAll();
    RecordAndMark(board);
}

TEST(IdleThreadPool, ThreadsGoBackToWaitingWhenNoMemoryIsLeftToThem) {
    // Enough threads at once that the pool holds more waiting threads than ever before:
    // nothing may be allocated for them then, or the process ends.
    constexpr int kRound = 32;
    auto round = std::make_shared<Board>();
    round->roundSize = kRound;
    for (int job = 0; job < kRound; ++job) {
        ASSERT_TRUE(idlethreads::Start(JobOf(FailAllocationsAndReturnWithTheRound, round)));
    }
    WaitUntil([&round] { return round->finished.load() == kRound; });
    ASSERT_EQ(round->finished.load(), kRound);

    auto next = std::make_shared<Board>();
    for (int job = 0; job < kRound; ++job) {
        ASSERT_TRUE(HandToAWaitingThread(JobOf(AllowAllocationsAndRecord, next)));
    }
    WaitUntil([&next] { return next->finished.load() == kRound; });
    EXPECT_EQ(next->finished.load(), kRound);
}

}  // namespace
