#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ExpectedContentTypes.h"
#include "http/ContentTypes.h"

namespace {

// Looks every type up, and a few absent ones, and counts the wrong answers.
int WrongAnswers(const std::map<std::string, std::string>& expected) {
    int wrong = 0;
    for (const auto& row : expected) {
        wrong += ContentTypeFor(row.first) == row.second ? 0 : 1;
    }
    wrong += ContentTypeFor("png") == "application/octet-stream" ? 0 : 1;
    wrong += ContentTypeFor("HTML") == "application/octet-stream" ? 0 : 1;
    return wrong;
}

// Nothing in this process looks a type up before this test, so the threads race for the
// very first lookup.
TEST(ContentTypesFirstLookup, ManyThreadsAtOnceAllGetTheRightTypes) {
    const std::map<std::string, std::string> expected = ExpectedContentTypes();
    const int threadCount = 32;
    const int roundsPerThread = 50;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int index = 0; index < threadCount; ++index) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int round = 0; round < roundsPerThread; ++round) {
                wrong.fetch_add(WrongAnswers(expected));
            }
        });
    }
    while (ready.load() < threadCount) {
        std::this_thread::yield();
    }
    go.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(ContentTypes(), expected);
}

}  // namespace
