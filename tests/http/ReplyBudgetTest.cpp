#include "http/ReplyBudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace {

// How often the budget has asked the allocator to give back its freed memory.
std::atomic<int> giveBacks{0};

void CountGiveBack() {
    giveBacks.fetch_add(1);
}

class ReplyBudgetTest : public ::testing::Test {
  protected:
    void SetUp() override { giveBacks.store(0); }
};

// One call on a budget, and what must come of it.
struct Step {
    enum Call { kTryCharge, kCharge, kRelease } call;
    std::uint64_t bytes;
    // For kTryCharge: whether the charge is made.
    bool charged;
    // How many give-backs the budget has asked for after the call.
    int giveBacksAfter;
};

struct Script {
    const char* name;
    std::vector<Step> steps;
};

constexpr std::uint64_t kMebibyte = std::uint64_t{1} << 20;

// Runs script on a new budget of limit bytes, checking each step.
void RunScript(std::uint64_t limit, const Script& script) {
    giveBacks.store(0);
    ReplyBudget budget(limit, CountGiveBack);
    int index = 0;
    for (const Step& step : script.steps) {
        switch (step.call) {
            case Step::kTryCharge:
                EXPECT_EQ(budget.TryCharge(step.bytes), step.charged)
                    << script.name << ", step " << index;
                break;
            case Step::kCharge:
                budget.Charge(step.bytes);
                break;
            case Step::kRelease:
                budget.Release(step.bytes);
                break;
        }
        EXPECT_EQ(giveBacks.load(), step.giveBacksAfter) << script.name << ", step " << index;
        ++index;
    }
}

TEST_F(ReplyBudgetTest, ChargesReleasesAndGiveBacksFollowTheirRules) {
    constexpr auto kTry = Step::kTryCharge;
    constexpr auto kRelease = Step::kRelease;
    // Every script runs on a budget of 1000 bytes: its high mark is 750, a quarter 250.
    const Script scripts[] = {
        {"charges up to the limit, and a refused charge takes nothing",
         {{kTry, 600, true, 0},
          {kTry, 401, false, 0},
          {kTry, std::uint64_t{1} << 40, false, 0},
          {kTry, 400, true, 0},
          {kTry, 1, false, 0}}},
        // Freed, but still counted, since the allocator may keep them: a charge that needs
        // them asks for them back and is then made; with nothing freed since, a give-back
        // cannot help and is not asked for.
        {"freed blocks count until they are given back",
         {{kTry, 100, true, 0},
          {kRelease, 100, false, 0},
          {kTry, 900, true, 0},
          {kTry, 100, true, 1},
          {kTry, 1, false, 1}}},
        // 900 held of which 200 freed: below a quarter freed. Then 250 freed past the high
        // mark: given back, so that 700 are held and 300 left.
        {"the thread that frees past the high mark asks for the give-back",
         {{kTry, 700, true, 0},
          {kTry, 200, true, 0},
          {kRelease, 200, false, 0},
          {kTry, 50, true, 0},
          {kRelease, 50, false, 1},
          {kTry, 300, true, 1},
          {kTry, 1, false, 1}}},
        // Room would be made only of freed blocks that the blocks in flight leave room for.
        {"no give-back while the blocks in flight leave no room",
         {{kTry, 900, true, 0},
          {kTry, 50, true, 0},
          {kRelease, 50, false, 0},
          {kTry, 200, false, 0}}},
    };
    for (const Script& script : scripts) {
        RunScript(1000, script);
    }
}

TEST_F(ReplyBudgetTest, FreedMemoryIsGivenBackOnceALoadHasPassedAndNotWhileItLasts) {
    constexpr auto kTry = Step::kTryCharge;
    constexpr auto kCharge = Step::kCharge;
    constexpr auto kRelease = Step::kRelease;
    constexpr std::uint64_t M = kMebibyte;
    // A budget far from its limit, so that only the fall of the blocks in flight counts.
    const Script scripts[] = {
        {"a fall by half and by 32 MiB asks for the give-back",
         {{kTry, 40 * M, true, 0}, {kTry, 40 * M, true, 0}, {kRelease, 40 * M, false, 1}}},
        {"a fall of less than half of the most in flight does not",
         {{kTry, 100 * M, true, 0},
          {kRelease, 40 * M, false, 0},
          {kRelease, 9 * M, false, 0},
          {kRelease, 1 * M, false, 1}}},
        {"a fall of less than 32 MiB does not, even to nothing",
         {{kTry, 31 * M, true, 0}, {kRelease, 31 * M, false, 0}}},
        // Freed blocks add up past 32 MiB; each fall, to nothing, stays below it.
        {"small loads that come and go, each falling by less than 32 MiB, do not",
         {{kTry, 20 * M, true, 0},
          {kRelease, 20 * M, false, 0},
          {kTry, 20 * M, true, 0},
          {kRelease, 20 * M, false, 0}}},
        {"a steady load, its blocks coming and going about one level, never asks",
         {{kTry, 64 * M, true, 0},
          {kRelease, 24 * M, false, 0},
          {kTry, 24 * M, true, 0},
          {kRelease, 31 * M, false, 0},
          {kTry, 31 * M, true, 0},
          {kRelease, 31 * M, false, 0}}},
        // After a give-back, the blocks then in flight are the level that the next fall is
        // measured from: the allocator kept nothing freed above it.
        {"the next fall is measured from the level of the last give-back",
         {{kTry, 80 * M, true, 0},
          {kRelease, 40 * M, false, 1},
          {kTry, 30 * M, true, 1},
          {kRelease, 34 * M, false, 1},
          {kRelease, 1 * M, false, 2}}},
        {"error texts charged whatever the budget holds count as blocks in flight",
         {{kTry, 20 * M, true, 0},
          {kCharge, 20 * M, true, 0},
          {kRelease, 20 * M, false, 0},
          {kRelease, 20 * M, false, 1}}},
    };
    for (const Script& script : scripts) {
        RunScript(std::uint64_t{1} << 40, script);
    }
}

// The budget under test whose give-back frees a block of its own, as another thread may
// while the allocator gives memory back; and the bytes of that block, 0 once freed.
ReplyBudget* budgetUnderTest = nullptr;
std::uint64_t freedDuringGiveBack = 0;

void CountGiveBackAndFreeMeanwhile() {
    CountGiveBack();
    const std::uint64_t bytes = freedDuringGiveBack;
    freedDuringGiveBack = 0;
    if (bytes != 0) {
        budgetUnderTest->Release(bytes);
    }
}

TEST_F(ReplyBudgetTest, BlocksFreedWhileTheAllocatorGivesBackAreGivenBackAfterIt) {
    constexpr std::uint64_t M = kMebibyte;
    ReplyBudget budget(std::uint64_t{1} << 40, CountGiveBackAndFreeMeanwhile);
    budgetUnderTest = &budget;
    ASSERT_TRUE(budget.TryCharge(60 * M));
    ASSERT_TRUE(budget.TryCharge(60 * M));
    // The first release halves what is in flight; while its give-back runs, the last block
    // of the load is freed, and no release comes after it.
    freedDuringGiveBack = 60 * M;
    budget.Release(60 * M);
    EXPECT_EQ(giveBacks.load(), 2) << "the block freed during the give-back stayed kept";
    budgetUnderTest = nullptr;
}

// A give-back that holds until the test lets it end (10 s at most, so that no failure hangs
// the test), and says when it has begun.
std::mutex giveBackLock;
std::condition_variable giveBackChanged;
bool giveBackBegun = false;
bool giveBackMayEnd = false;

void CountGiveBackAndHold() {
    CountGiveBack();
    std::unique_lock<std::mutex> guard(giveBackLock);
    giveBackBegun = true;
    giveBackChanged.notify_all();
    giveBackChanged.wait_for(guard, std::chrono::seconds(10), [] { return giveBackMayEnd; });
}

TEST_F(ReplyBudgetTest, AChargeThatMeetsAGiveBackInProgressWaitsForTheRoomItMakes) {
    giveBackBegun = false;
    giveBackMayEnd = false;
    ReplyBudget budget(1000, CountGiveBackAndHold);
    ASSERT_TRUE(budget.TryCharge(600));
    ASSERT_TRUE(budget.TryCharge(100));
    budget.Release(600);
    ASSERT_EQ(giveBacks.load(), 0);
    // 700 held, 600 of them freed: a charge of 400 asks for them back, and the give-back
    // holds.
    auto first = std::async(std::launch::async, [&budget] { return budget.TryCharge(400); });
    {
        std::unique_lock<std::mutex> guard(giveBackLock);
        ASSERT_TRUE(giveBackChanged.wait_for(guard, std::chrono::seconds(10),
                                             [] { return giveBackBegun; }));
    }
    // Freed meanwhile, so that the next charge too finds a give-back worth asking for.
    budget.Release(100);
    auto second = std::async(std::launch::async, [&budget] { return budget.TryCharge(400); });
    // Long enough for the second charge to meet the give-back still in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard<std::mutex> guard(giveBackLock);
        giveBackMayEnd = true;
        giveBackChanged.notify_all();
    }
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get()) << "refused while the give-back made its room";
}

TEST_F(ReplyBudgetTest, IsPastTheHighMarkOnlyForBlocksInFlight) {
    ReplyBudget budget(1000, CountGiveBack);
    ASSERT_TRUE(budget.TryCharge(700));
    ASSERT_TRUE(budget.TryCharge(50));
    EXPECT_FALSE(budget.IsPastHighMark());
    budget.Charge(100);
    EXPECT_TRUE(budget.IsPastHighMark());
    // Freed blocks that the allocator may keep (too few here to be asked for back) are no
    // reason for connections to make room: ending them would not make those fewer.
    budget.Release(100);
    ASSERT_EQ(giveBacks.load(), 0);
    EXPECT_FALSE(budget.IsPastHighMark());
}

TEST(ReplyBudgetLimit, IsHalfOfTheUsableMemory) {
    const std::uint64_t most = UINT64_MAX;
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 0}, {1, 0}, {3, 1}, {std::uint64_t{8} << 30, std::uint64_t{4} << 30}, {most, most / 2},
    };
    for (const auto& [usable, limit] : cases) {
        EXPECT_EQ(ReplyBudgetLimit(usable), limit) << usable;
    }
}

TEST_F(ReplyBudgetTest, ThePeakOfChargesFromManyThreadsAtOnceIsKeptWhole) {
    // Small blocks charged from many threads at once, together exactly the least fall that
    // asks for a give-back: the fall to nothing asks for one only when the peak holds
    // every charge, and a charge lost from the peak asks for none. No fall before the last
    // release is that large, so releasing them all asks for exactly one. A lost charge
    // needs two threads to meet in the same few instructions: many rounds make it show.
    constexpr int kThreads = 8;
    constexpr int kChargesEach = 128;
    constexpr std::uint64_t kBlock = ReplyBudget::kLeastGiveBack / (kThreads * kChargesEach);
    constexpr int kRounds = 2000;
    ReplyBudget budget(std::uint64_t{1} << 40, CountGiveBack);
    // The round that the threads may charge in, and how many have charged in it.
    std::atomic<int> round{0};
    std::atomic<int> charged{0};
    std::vector<std::thread> threads;
    for (int index = 0; index < kThreads; ++index) {
        threads.emplace_back([&] {
            for (int mine = 1; mine <= kRounds; ++mine) {
                while (round.load() < mine) {
                    std::this_thread::yield();
                }
                for (int charge = 0; charge < kChargesEach; ++charge) {
                    EXPECT_TRUE(budget.TryCharge(kBlock));
                }
                charged.fetch_add(1);
            }
        });
    }
    int wholePeaks = 0;
    for (int next = 1; next <= kRounds; ++next) {
        charged.store(0);
        round.store(next);
        while (charged.load() < kThreads) {
            std::this_thread::yield();
        }
        for (int release = 0; release < kThreads * kChargesEach; ++release) {
            budget.Release(kBlock);
        }
        if (giveBacks.load() != next) {
            break;
        }
        wholePeaks = next;
    }
    // The threads run out their rounds without waiting.
    round.store(kRounds);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wholePeaks, kRounds) << "the peak lost a charge, or gave back twice";
}

TEST_F(ReplyBudgetTest, ChargesAndReleasesFromManyThreadsStayExactAndWithinTheLimit) {
    constexpr std::uint64_t kLimit = 1 << 20;
    ReplyBudget budget(kLimit, CountGiveBack);
    std::atomic<std::uint64_t> inFlight{0};
    std::atomic<bool> passed{false};
    std::vector<std::thread> threads;
    for (unsigned seed = 1; seed <= 8; ++seed) {
        threads.emplace_back([&budget, &inFlight, &passed, seed] {
            std::mt19937 random(seed);
            std::uniform_int_distribution<std::uint64_t> size(1, kLimit / 4);
            for (int round = 0; round < 20000; ++round) {
                std::uint64_t bytes = size(random);
                if (!budget.TryCharge(bytes)) {
                    continue;
                }
                if (inFlight.fetch_add(bytes) + bytes > kLimit) {
                    passed.store(true);
                }
                inFlight.fetch_sub(bytes);
                budget.Release(bytes);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(passed.load());
    EXPECT_GT(giveBacks.load(), 0);
    // Everything released: the whole limit can be charged again, once the last freed
    // blocks are given back, and not a byte more.
    EXPECT_FALSE(budget.IsPastHighMark());
    EXPECT_TRUE(budget.TryCharge(kLimit));
    EXPECT_FALSE(budget.TryCharge(1));
}

}  // namespace
