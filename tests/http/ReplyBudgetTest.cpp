#include "http/ReplyBudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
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

TEST_F(ReplyBudgetTest, ChargesUpToTheLimitAndARefusedChargeTakesNothing) {
    ReplyBudget budget(1000, CountGiveBack);
    EXPECT_TRUE(budget.TryCharge(600));
    EXPECT_FALSE(budget.TryCharge(401));
    EXPECT_FALSE(budget.TryCharge(std::uint64_t{1} << 40));
    // The refused charges left the rest whole.
    EXPECT_TRUE(budget.TryCharge(400));
    EXPECT_FALSE(budget.TryCharge(1));
    EXPECT_EQ(giveBacks.load(), 0);
}

TEST_F(ReplyBudgetTest, FreedBlocksCountUntilTheAllocatorIsAskedToGiveThemBack) {
    ReplyBudget budget(1000, CountGiveBack);
    ASSERT_TRUE(budget.TryCharge(100));
    budget.Release(100);
    // Freed, but still counted: the allocator may keep them. A charge that needs them asks
    // for them back, and is then made.
    EXPECT_TRUE(budget.TryCharge(900));
    EXPECT_EQ(giveBacks.load(), 0);
    EXPECT_TRUE(budget.TryCharge(100));
    EXPECT_EQ(giveBacks.load(), 1);
    // Nothing freed since: a give-back cannot help, and is not asked for.
    EXPECT_FALSE(budget.TryCharge(1));
    EXPECT_EQ(giveBacks.load(), 1);
}

TEST_F(ReplyBudgetTest, TheThreadThatFreesPastTheHighMarkAsksForTheGiveBack) {
    ReplyBudget budget(1000, CountGiveBack);
    ASSERT_TRUE(budget.TryCharge(700));
    ASSERT_TRUE(budget.TryCharge(200));
    // 900 held, of which 200 freed: less than a quarter of the limit, no give-back yet.
    budget.Release(200);
    EXPECT_EQ(giveBacks.load(), 0);
    // 900 held, of which 250 freed: past the high mark with a quarter freed.
    ASSERT_TRUE(budget.TryCharge(50));
    budget.Release(50);
    EXPECT_EQ(giveBacks.load(), 1);
    // What was given back no longer counts: 700 held, 300 left.
    EXPECT_TRUE(budget.TryCharge(300));
    EXPECT_EQ(giveBacks.load(), 1);
}

TEST_F(ReplyBudgetTest, IsPastTheHighMarkOnlyForBlocksInFlight) {
    ReplyBudget budget(1000, CountGiveBack);
    ASSERT_TRUE(budget.TryCharge(750));
    EXPECT_FALSE(budget.IsPastHighMark());
    budget.Charge(1);
    EXPECT_TRUE(budget.IsPastHighMark());
    // Freed blocks that the allocator may keep are no reason for connections to make room.
    budget.Release(751);
    EXPECT_FALSE(budget.IsPastHighMark());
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
