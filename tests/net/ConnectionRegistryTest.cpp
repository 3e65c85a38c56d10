// The registry of connections with stand-ins for closing and interrupting its sockets, so
// that a test can hold a call in progress and see which sockets each call reached, and its
// pass over the connections that have been idle too long. The sockets are numbers that name
// no real socket: nothing is closed for real.
#include "net/ConnectionRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/ConnectionActivity.h"
#include "net/PressureScan.h"

namespace {

using Phase = ConnectionActivity::Phase;

using Entry = ConnectionRegistry::Entry;

// Far longer than a call that takes no lock needs to return.
constexpr auto kLongerThanAnUnlockedCall = std::chrono::milliseconds(200);
// Far more adds than a stop takes to run, on a thread that races it.
constexpr SOCKET kMostAdds = 1000000;

// Records, in order, the sockets that the registry closed and interrupted. Before a call
// is recorded, the test's own step for it runs, if it has one (it may hold the call).
class RecordedActions {
  public:
    RecordedActions() {
        actions.close = [this](SOCKET socket) { Record(socket, beforeClose, closed); };
        actions.interrupt = [this](SOCKET socket) { Record(socket, beforeInterrupt, interrupted); };
    }

    // The sockets closed, in order.
    std::vector<SOCKET> Closed() { return Copy(closed); }

    // The sockets interrupted, in ascending order.
    std::vector<SOCKET> Interrupted() {
        std::vector<SOCKET> sockets = Copy(interrupted);
        std::sort(sockets.begin(), sockets.end());
        return sockets;
    }

    SocketActions actions;
    std::function<void(SOCKET)> beforeClose;
    std::function<void(SOCKET)> beforeInterrupt;

  private:
    void Record(SOCKET socket, const std::function<void(SOCKET)>& before,
                std::vector<SOCKET>& record) {
        if (before) {
            before(socket);
        }
        std::lock_guard<std::mutex> guard(lock);
        record.push_back(socket);
    }

    std::vector<SOCKET> Copy(const std::vector<SOCKET>& record) {
        std::lock_guard<std::mutex> guard(lock);
        return record;
    }

    std::mutex lock;
    std::vector<SOCKET> closed;
    std::vector<SOCKET> interrupted;
};

// A registry that holds the sockets 1 and 2.
class ConnectionRegistryOfTwoSockets : public ::testing::Test {
  protected:
    void SetUp() override {
        first = registry.Add(1);
        second = registry.Add(2);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
    }

    RecordedActions recorded;
    ConnectionRegistry registry{recorded.actions};
    Entry* first = nullptr;
    Entry* second = nullptr;
};

TEST_F(ConnectionRegistryOfTwoSockets,
       InterruptsWhatWasAddedBeforeTheStopAndRefusesEveryAddAfterIt) {
    registry.InterruptAll();
    EXPECT_EQ(recorded.Interrupted(), (std::vector<SOCKET>{1, 2}));
    EXPECT_TRUE(recorded.Closed().empty()) << "an interrupted socket stays open for its owner";
    // Accepted after the interruption: refused and left to the caller to close, so that no
    // connection outlives the stop uninterrupted.
    EXPECT_EQ(registry.Add(3), nullptr);
    registry.CloseAndRemove(first);
    registry.CloseAndRemove(second);
    EXPECT_EQ(recorded.Closed(), (std::vector<SOCKET>{1, 2}));
    EXPECT_TRUE(registry.IsEmpty());
}

TEST(ConnectionRegistry, AnAddThatRacesTheStopIsEitherInterruptedOrRefused) {
    RecordedActions recorded;
    ConnectionRegistry registry(recorded.actions);
    std::atomic<bool> go{false};
    std::atomic<bool> stopped{false};
    std::vector<Entry*> accepted;
    std::vector<SOCKET> acceptedSockets;
    bool refusedAfterTheStop = false;
    // Adds until an add that began after the stop had returned has been answered.
    std::thread adder([&] {
        while (!go) {
            std::this_thread::yield();
        }
        for (SOCKET socket = 1; socket <= kMostAdds; ++socket) {
            const bool afterTheStop = stopped;
            Entry* entry = registry.Add(socket);
            if (entry != nullptr) {
                accepted.push_back(entry);
                acceptedSockets.push_back(socket);
            }
            if (afterTheStop) {
                refusedAfterTheStop = entry == nullptr;
                return;
            }
        }
    });
    go = true;
    registry.InterruptAll();
    stopped = true;
    adder.join();
    EXPECT_TRUE(refusedAfterTheStop);
    EXPECT_EQ(recorded.Interrupted(), acceptedSockets)
        << "every socket that was let in was interrupted";
    for (Entry* entry : accepted) {
        registry.CloseAndRemove(entry);
    }
    EXPECT_TRUE(registry.IsEmpty());
}

TEST(ConnectionRegistry, IsNotEmptyAndHoldsTheConnectionUntilEveryCloseHasReturned) {
    RecordedActions recorded;
    std::promise<void> closeReached;
    std::promise<void> closeMayReturn;
    std::shared_future<void> release = closeMayReturn.get_future().share();
    recorded.beforeClose = [&closeReached, release](SOCKET) {
        closeReached.set_value();
        release.wait();
    };
    ConnectionRegistry registry(recorded.actions);
    EXPECT_TRUE(registry.IsEmpty());
    Entry* entry = registry.Add(1);
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(registry.IsEmpty()) << "a registered socket";
    std::thread closer([&registry, entry] { registry.CloseAndRemove(entry); });
    closeReached.get_future().wait();
    // Out of the list, but its close still runs: whoever waits for an empty registry to
    // release it must wait for this close too, and the descriptor is not free yet for a
    // listening thread that waits for room.
    EXPECT_FALSE(registry.IsEmpty()) << "a close in progress";
    EXPECT_EQ(registry.Held(), 1) << "a close in progress";
    closeMayReturn.set_value();
    closer.join();
    EXPECT_TRUE(registry.IsEmpty());
    EXPECT_EQ(registry.Held(), 0);
}

TEST_F(ConnectionRegistryOfTwoSockets, ACloseWaitsUntilTheStopHasInterruptedEverySocket) {
    // While the stop interrupts its first socket, the worker of the other one ends and
    // closes it: the close must wait until the stop is done with the list.
    std::thread closer;
    std::promise<void> closeReturned;
    std::future<void> returned = closeReturned.get_future();
    bool closedDuringTheStop = false;
    Entry* closedEntry = nullptr;
    recorded.beforeInterrupt = [&](SOCKET socket) {
        if (closedEntry != nullptr) {
            return;
        }
        closedEntry = socket == 1 ? second : first;
        closer = std::thread([this, &closeReturned, closedEntry] {
            registry.CloseAndRemove(closedEntry);
            closeReturned.set_value();
        });
        closedDuringTheStop =
            returned.wait_for(kLongerThanAnUnlockedCall) == std::future_status::ready;
    };
    registry.InterruptAll();
    closer.join();
    EXPECT_FALSE(closedDuringTheStop);
    EXPECT_EQ(recorded.Interrupted(), (std::vector<SOCKET>{1, 2}));
    EXPECT_EQ(recorded.Closed().size(), 1u);
    registry.CloseAndRemove(closedEntry == first ? second : first);
    EXPECT_TRUE(registry.IsEmpty());
}

TEST(ConnectionRegistry, ManyThreadsAddingAndClosingAtOnceLoseNoSocket) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    // Each thread keeps a few of its sockets registered, so that the list's neighbours of
    // an entry belong to other threads.
    constexpr std::size_t kKept = 3;
    // Counted without ordering, so that the counts make no thread wait for another: only
    // the registry's own lock orders their calls.
    std::vector<std::atomic<int>> closes(kThreads * kRounds + 1);
    SocketActions counted;
    counted.close = [&closes](SOCKET socket) {
        closes[static_cast<std::size_t>(socket)].fetch_add(1, std::memory_order_relaxed);
    };
    counted.interrupt = [](SOCKET) {};
    ConnectionRegistry registry(counted);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int index = 0; index < kThreads; ++index) {
        threads.emplace_back([&registry, &ready, index] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            std::vector<Entry*> kept;
            for (int round = 0; round < kRounds; ++round) {
                kept.push_back(registry.Add(static_cast<SOCKET>(index * kRounds + round + 1)));
                if (kept.size() > kKept) {
                    registry.CloseAndRemove(kept.front());
                    kept.erase(kept.begin());
                }
            }
            for (Entry* entry : kept) {
                registry.CloseAndRemove(entry);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    int wrong = 0;
    for (std::size_t socket = 1; socket < closes.size(); ++socket) {
        wrong += closes[socket].load() == 1 ? 0 : 1;
    }
    EXPECT_EQ(wrong, 0) << "sockets not closed exactly once";
    EXPECT_TRUE(registry.IsEmpty());
}

// A registry whose interruptions are recorded; the sockets are numbers only.
class ConnectionRegistryPass : public ::testing::Test {
  protected:
    SocketActions Recording() {
        SocketActions recording;
        recording.close = [](SOCKET) {};
        recording.interrupt = [this](SOCKET socket) { interrupted.push_back(socket); };
        return recording;
    }

    ~ConnectionRegistryPass() override {
        for (ConnectionRegistry::Entry* entry : entries) {
            registry.CloseAndRemove(entry);
        }
    }

    // Registers socket, which entered phase at since.
    void Hold(SOCKET socket, Phase phase, std::int64_t since) {
        ConnectionRegistry::Entry* entry = registry.Add(socket);
        ASSERT_NE(entry, nullptr);
        entries.push_back(entry);
        ASSERT_TRUE(ConnectionRegistry::ActivityOf(entry).Enter(phase, [since] { return since; }));
    }

    std::vector<SOCKET> Interrupted() {
        std::vector<SOCKET> sorted = interrupted;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

    std::vector<SOCKET> interrupted;
    ConnectionRegistry registry{Recording()};
    std::vector<ConnectionRegistry::Entry*> entries;
};

TEST_F(ConnectionRegistryPass, OnePassEndsEveryConnectionThatQualifiesAndOnlyThose) {
    constexpr std::int64_t kBound = 1500;
    Hold(1, Phase::kAwaitingRequest, 0);
    Hold(2, Phase::kAnswering, 0);
    Hold(3, Phase::kDraining, 100);
    Hold(4, Phase::kSending, 200);
    Hold(5, Phase::kAwaitingRequest, 1000);
    Hold(6, Phase::kDraining, 1600);
    Hold(7, Phase::kSending, 1700);
    PressureScan scan(kBound);
    // At 1699 a connection must have been idle since before 199.
    const std::optional<std::int64_t> before = scan.IdleBefore(1699);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(registry.InterruptIdleSince(*before), 2);
    EXPECT_EQ(Interrupted(), (std::vector<SOCKET>{1, 3}));
    // Within the interval no pass is due; the next one reaches the connections that have
    // been idle for the bound by then, and not those it has already ended.
    EXPECT_FALSE(scan.IdleBefore(1700).has_value());
    const std::optional<std::int64_t> later = scan.IdleBefore(3200);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(registry.InterruptIdleSince(*later), 3);
    EXPECT_EQ(Interrupted(), (std::vector<SOCKET>{1, 3, 4, 5, 6}));
}

}  // namespace
