// The pool of idle threads behind CreateThread on POSIX, held to what its callers rely on.
#include "platform/posix/IdleThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/FailingAllocation.h"

namespace platform::posix {
namespace {

constexpr auto kLongestWait = std::chrono::seconds(30);
// A wait that must end before a waiting thread of the pool would end for its idle time
// (30 s): far longer than anything here takes, far shorter than that.
constexpr auto kWithinTheIdleTime = std::chrono::seconds(10);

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

void WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = kLongestWait) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The number of threads of this process, as the system lists them.
std::size_t CountThreads() {
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// The thread identifiers of this process, as the system lists them.
std::vector<std::string> ThreadIdentifiers() {
    std::error_code error;
    std::vector<std::string> identifiers;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        identifiers.push_back(it->path().filename().string());
    }
    return identifiers;
}

// The threads that the process had before any test ran: the ones that are not the pool's
// (the main thread, which hands the jobs, and any of a sanitizer's run-time). A thread is
// started and joined first, since a sanitizer's run-time may start one of its own beside
// the process's first.
const std::set<std::string> kThreadsBeforeTheTests = [] {
    std::thread([] {}).join();
    const std::vector<std::string> identifiers = ThreadIdentifiers();
    return std::set<std::string>(identifiers.begin(), identifiers.end());
}();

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
    // A pause far longer than a thread waits awake, far shorter than it waits asleep: it
    // sleeps, and is still there for the next job.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // The one thread of the pool is the one that ran the first job.
    auto second = std::make_shared<Board>();
    ASSERT_TRUE(HandToAWaitingThread(JobOf(RecordAndMark, second)));
    WaitUntil([&second] { return second->finished.load() == 1; });
    ASSERT_EQ(second->finished.load(), 1);
    EXPECT_EQ(second->threads, first->threads);
    EXPECT_EQ(first->markers, std::vector<int>{0});
    EXPECT_EQ(second->markers, std::vector<int>{42});
}

// Returns once every job of the round has started, so that the round's threads all go
// back to the pool at about once.
void ReturnWithTheRound(Board& board) {
    board.started.fetch_add(1);
    WaitUntil([&board] { return board.started.load() >= board.roundSize; });
}

// Returns with the round, and lets allocations on this thread fail from then on.
void FailAllocationsAndReturnWithTheRound(Board& board) {
    ReturnWithTheRound(board);
    failingallocation::FailAfter(0);
}

// Starts size jobs that run run, each on a new thread, as one round, and waits until every
// one has returned. Fails the test when one cannot start or does not return in time.
void RunARound(int size, void (*run)(Board&)) {
    auto round = std::make_shared<Board>();
    round->roundSize = size;
    for (int job = 0; job < size; ++job) {
        ASSERT_TRUE(idlethreads::Start(JobOf(run, round)));
    }
    WaitUntil([&round, size] { return round->finished.load() == size; });
    ASSERT_EQ(round->finished.load(), size);
}

void AllowAllocationsAndRecord(Board& board) {
    failingallocation::AllowAll();
    RecordAndMark(board);
}

TEST(IdleThreadPool, ThreadsGoBackToWaitingWhenNoMemoryIsLeftToThem) {
    // Enough threads at once that the pool holds more waiting threads than ever before:
    // nothing may be allocated for them then, or the process ends.
    constexpr int kRound = 32;
    ASSERT_NO_FATAL_FAILURE(RunARound(kRound, FailAllocationsAndReturnWithTheRound));

    auto next = std::make_shared<Board>();
    for (int job = 0; job < kRound; ++job) {
        ASSERT_TRUE(HandToAWaitingThread(JobOf(AllowAllocationsAndRecord, next)));
    }
    WaitUntil([&next] { return next->finished.load() == kRound; });
    EXPECT_EQ(next->finished.load(), kRound);
}

void DoNothing(const std::shared_ptr<void>& /*context*/) {}

// Does nothing but count as finished: it allocates nothing, so it runs on any pool thread,
// even one on which an earlier test let allocations fail.
void Finish(Board& /*board*/) {}

// The processor time of the pool's threads alive now, in seconds, from the time that the
// system counts for each thread on its processors; negative where it counts none.
double PoolSeconds() {
    double seconds = 0;
    for (const std::string& thread : ThreadIdentifiers()) {
        if (kThreadsBeforeTheTests.count(thread) != 0) {
            continue;
        }
        std::ifstream schedule("/proc/self/task/" + thread + "/schedstat");
        double nanoseconds = 0;
        // A thread that has ended meanwhile has no file any more, and took nothing since.
        if (schedule >> nanoseconds) {
            seconds += nanoseconds / 1e9;
        } else if (std::filesystem::exists("/proc/self/task/" + thread)) {
            return -1;
        }
    }
    return seconds;
}

// The processor time of the calling thread, in seconds.
double OwnThreadSeconds() {
    timespec own{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &own);
    return static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) / 1e9;
}

// A job that takes a while without taking processor time, as one that waits for its
// client does.
void WaitAMillisecond(const std::shared_ptr<void>& /*context*/) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(IdleThreadPool, ThreadsSleepRatherThanSpinWhenJobsComeSeldomAndWhenNoneCome) {
    // A job every few milliseconds: far slower than a sleep and a wake, so the waiting
    // thread must sleep between jobs rather than spin for the next one, however long the
    // jobs took. Each job earns a millisecond of credit, so a thread that spun would take
    // up to that much processor time for each job. Asleep, the pool's thread takes about
    // what the handing thread does for each job, which is measured in the same run: a wake,
    // a hand-off and a sleep, whatever the machine's load or a sanitizer makes them cost.
    constexpr int kJobs = 100;
    constexpr double kMostPerHandOff = 5;
    constexpr auto kBetweenJobs = std::chrono::milliseconds(2);
    const idlethreads::Job job{WaitAMillisecond, nullptr};
    ASSERT_TRUE(idlethreads::Start(job));
    const double poolStart = PoolSeconds();
    if (poolStart < 0) {
        GTEST_SKIP() << "the system counts no processor time for each thread here";
    }
    const double handingStart = OwnThreadSeconds();
    for (int handed = 0; handed < kJobs; ++handed) {
        std::this_thread::sleep_for(kBetweenJobs);
        ASSERT_TRUE(HandToAWaitingThread(job));
    }
    const double pool = PoolSeconds() - poolStart;
    const double handing = OwnThreadSeconds() - handingStart;
    EXPECT_LT(pool, handing * kMostPerHandOff)
        << "waiting threads spun between seldom jobs: the pool took " << pool
        << " s of processor time where the thread that handed its jobs took " << handing;

    // Then no jobs at all: once the last job has ended and its thread has gone to sleep
    // (the system counts a thread's time when it stops running, so its reading then stays
    // put), the pool takes no processor time, less than two hand-offs cost.
    auto last = std::make_shared<Board>();
    ASSERT_TRUE(HandToAWaitingThread(JobOf(Finish, last)));
    WaitUntil([&last] { return last->finished.load() == 1; });
    ASSERT_EQ(last->finished.load(), 1);
    WaitUntil([] {
        const double before = PoolSeconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return PoolSeconds() == before;
    });
    const double idleStart = PoolSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double idle = PoolSeconds() - idleStart;
    EXPECT_LT(idle, 2 * handing / kJobs) << "an idle pool took " << idle << " s of processor time";
}

TEST(IdleThreadPool, NoMoreThreadsWaitThanThePoolHasRoomFor) {
    // One more thread returns at once than may wait: exactly the most may be set aside,
    // and the one past them must have ended rather than wait in room the pool lacks.
    constexpr int kRound = static_cast<int>(idlethreads::kMostIdleThreads) + 1;
    ASSERT_NO_FATAL_FAILURE(RunARound(kRound, ReturnWithTheRound));
    // Every thread of the round must have found its place, or ended, before any is set
    // aside: setting one aside makes room in which a late thread may rightly wait. A thread
    // ends here only when the most wait already, so once no more than that are left beside
    // the threads that are not the pool's, every one left waits.
    const std::size_t most = kThreadsBeforeTheTests.size() + idlethreads::kMostIdleThreads;
    // Within the idle time, which would end waiting threads too.
    WaitUntil([most] { return CountThreads() <= most; }, kWithinTheIdleTime);
    ASSERT_LE(CountThreads(), most) << "the threads past the most that may wait did not end";

    std::vector<idlethreads::IdleThread*> reserved;
    while (idlethreads::IdleThread* idle = idlethreads::Reserve()) {
        reserved.push_back(idle);
    }
    EXPECT_EQ(reserved.size(), idlethreads::kMostIdleThreads)
        << "more threads wait than the pool has room for, or fewer than it may hold";
    for (idlethreads::IdleThread* idle : reserved) {
        idlethreads::Hand(*idle, idlethreads::Job{DoNothing, nullptr});
    }
}

}  // namespace
}  // namespace platform::posix
