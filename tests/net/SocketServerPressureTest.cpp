// The socket server under pressure, past its mark or short of reply memory: which
// connections it ends and which it leaves alone, whether clients come or not, and how often
// it passes over its registry. Over loopback, inside a private network namespace, where
// port 80 is free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServerFixtures.h"
#include "net/ListeningActions.h"
#include "net/SocketServer.h"
#include "support/LoopbackClient.h"

namespace {

// Plays a client that holds its worker without a request in progress until the server
// ends the connection (closed or reset) or kEndLimit passes. Returns whether the server
// ended it.
bool EndedByServer(LoopbackClient& client) {
    const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (client.EndedWithin(50)) {
            return true;
        }
    }
    return false;
}

// Plays the clients, which hold their workers without a request in progress, until the
// server has ended wanted of them (closed or reset) or kEndLimit passes. Returns how many
// it ended.
int CountEndedByServer(std::vector<std::unique_ptr<LoopbackClient>>& clients, int wanted) {
    const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    std::vector<bool> ended(clients.size(), false);
    int endedCount = 0;
    while (endedCount < wanted && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t index = 0; index < clients.size(); ++index) {
            if (!ended[index] && clients[index]->EndedWithin(10)) {
                ended[index] = true;
                ++endedCount;
            }
        }
    }
    return endedCount;
}

// Connects count clients that send nothing, each receive of which waits kReplyLimit at
// most. Returns those that connected.
std::vector<std::unique_ptr<LoopbackClient>> ConnectIdle(int count) {
    std::vector<std::unique_ptr<LoopbackClient>> idle;
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<LoopbackClient>(kPort, kReplyLimit);
        if (client->connected) {
            idle.push_back(std::move(client));
        }
    }
    return idle;
}

TEST(SocketServerPressure, PastTheMarkIdleConnectionsAreEndedAndNewClientsServed) {
    // A cap of 4 puts the mark at 3: four idle connections are past it, and at the cap.
    constexpr std::int32_t kCap = 4;
    ConnectionBounds bounds;
    bounds.underPressure = 300;
    OverloadDelegate delegate;
    auto server = StartServer(delegate, bounds, kCap);
    // The probe that StartServer made closes at once; once its worker has seen that, every
    // idle client below is held by the server, none left in the backlog.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto idle = ConnectIdle(kCap);
    ASSERT_EQ(idle.size(), static_cast<std::size_t>(kCap));
    // Waits in the backlog until the server has made room.
    LoopbackClient honest(kPort, static_cast<DWORD>(kEndLimit.count() * 1000));
    ASSERT_TRUE(honest.connected);
    honest.Send("x");
    std::string reply;
    static_cast<void>(honest.ReceiveToEnd(reply));
    EXPECT_EQ(reply, "rr");
    // The server ends idle connections only until it is back at its mark, and each one only
    // once its worker has waited past the bound: however the workers were scheduled, at
    // least as many as held it past the mark are ended.
    constexpr int kPastTheMark = kCap - kCap * 3 / 4;
    EXPECT_GE(CountEndedByServer(idle, kPastTheMark), kPastTheMark);
}

TEST(SocketServerPressure, PastTheMarkIdleConnectionsAreEndedWhileNoClientComes) {
    // A cap of 8 puts the mark at 6: seven idle connections are past it, below the cap, and
    // no client comes after them, so only the listening thread's own waiting in slices can
    // end them before the wait for a request (a minute) does.
    constexpr std::int32_t kCap = 8;
    ConnectionBounds bounds;
    bounds.underPressure = 200;
    GatedDelegate delegate;
    delegate.Open();
    SocketServer server(kPort, &delegate, bounds, kCap);
    server.Start();
    std::vector<std::unique_ptr<LoopbackClient>> idle;
    idle.push_back(ConnectWhenListening(kPort, kReplyLimit));
    ASSERT_NE(idle.front(), nullptr);
    for (auto& client : ConnectIdle(6)) {
        idle.push_back(std::move(client));
    }
    ASSERT_EQ(idle.size(), 7u);
    // Which of them a pass ends depends on when their workers began to wait; the server
    // ends them only until it is back at its mark, so at least one is ended.
    EXPECT_GE(CountEndedByServer(idle, 1), 1)
        << "no idle connection past the mark was ended while no client came";
}

TEST(SocketServerPressure, BelowTheMarkIdleConnectionsKeepTheirBound) {
    constexpr std::int32_t kCap = 8;
    ConnectionBounds bounds;
    bounds.underPressure = 100;
    OverloadDelegate delegate;
    auto server = StartServer(delegate, bounds, kCap);
    auto idle = ConnectIdle(3);
    ASSERT_EQ(idle.size(), 3u);
    // Far past the pressure bound, with new clients coming: each finds the server below
    // its mark, so the idle connections are left alone.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        LoopbackClient passing(kPort);
        passing.Send("x");
        EXPECT_EQ(ReceiveOnce(passing), "rr");
    }
    for (auto& client : idle) {
        client->Send("x");
        EXPECT_EQ(ReceiveOnce(*client), "rr") << "an idle connection was served late";
    }
}

TEST(SocketServerPressure,
     WhenMemoryIsShortIdleAndStalledConnectionsEndButRequestsInProgressDoNot) {
    ConnectionBounds bounds;
    bounds.underPressure = 300;
    OverloadDelegate delegate;
    auto server = StartServer(delegate, bounds);
    LoopbackClient idle(kPort);
    LoopbackClient stalled(kPort);
    LoopbackClient inProgress(kPort);
    ASSERT_TRUE(idle.connected && stalled.connected && inProgress.connected);
    stalled.Send("big");
    inProgress.Send("slow");
    delegate.shortOfMemory = true;
    // A new client after the pressure bound lets the server look for room.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    LoopbackClient next(kPort);
    next.Send("x");
    EXPECT_EQ(ReceiveOnce(next), "rr");
    EXPECT_TRUE(EndedByServer(idle)) << "waiting for its request";
    EXPECT_EQ(ReceiveOnce(inProgress), "rr") << "a request in progress is served";
    // The stalled send gives its reply block back once it is ended.
    const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    while (delegate.bigRepliesReleased == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPollPause);
    }
    EXPECT_EQ(delegate.bigRepliesReleased, 1) << "stalled in its send";
}

TEST(SocketServerPressure, AtTheCapTheRegistryIsPassedOverAtTheScansRateNotAtEveryLook) {
    // At the cap the listening thread looks for room every few milliseconds; each pass over
    // the registry takes its lock from the workers, so passes come at most once in a scan
    // interval: about ten a second, not hundreds. The bound is long, so no pass ends anyone.
    constexpr std::int32_t kCap = 4;
    constexpr auto kMeasured = std::chrono::seconds(2);
    ConnectionBounds bounds;
    bounds.underPressure = 600000;
    GatedDelegate delegate;
    delegate.Open();
    std::atomic<int> passes{0};
    ListeningActions listening;
    listening.passedOverRegistry = [&passes] { ++passes; };
    SocketServer server(kPort, &delegate, bounds, kCap, listening);
    server.Start();
    std::vector<std::unique_ptr<LoopbackClient>> idle;
    idle.push_back(ConnectWhenListening(kPort, kReplyLimit));
    ASSERT_NE(idle.front(), nullptr);
    // One more than the cap, so that the server stays at it whenever the others are in.
    for (auto& client : ConnectIdle(kCap)) {
        idle.push_back(std::move(client));
    }
    ASSERT_EQ(idle.size(), static_cast<std::size_t>(kCap + 1));
    const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    while (passes == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPollPause);
    }
    ASSERT_GT(passes, 0) << "no pass was made under pressure";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int before = passes;
    std::this_thread::sleep_for(kMeasured);
    const int made = passes - before;
    const auto interval = std::chrono::milliseconds(PressureScan::kIntervalMilliseconds);
    // Twice the rate and a little more, for a clock that a loaded machine reads late.
    EXPECT_LE(made, 2 * (kMeasured / interval) + 5) << "passes in " << kMeasured.count() << " s";
    EXPECT_GT(made, 0);
}

TEST(SocketServerPressure, AClientThatKeepsSendingAfterItsReplyIsLetGoAfterThePressureBound) {
    // Short of memory for the whole case, so the pressure lasts whatever the count held. The
    // drain keeps its own bounds (quiet for 5 s, 30 s in all): the client sends far more
    // often than the quiet bound, and the case waits far less than the drain's whole bound.
    ConnectionBounds bounds;
    bounds.underPressure = 300;
    GatedDelegate delegate;
    delegate.Open();
    delegate.peerMaySendMore = true;
    delegate.shortOfMemory = true;
    SocketServer server(kPort, &delegate, bounds);
    server.Start();
    auto client = ConnectWhenListening(kPort, kReplyLimit);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->Send("request"));
    std::string reply;
    const Receipt end = client->ReceiveToEnd(reply);
    ASSERT_EQ(reply, "ok");
    ASSERT_TRUE(HasEnded(end)) << "the server did not end its sending side";
    bool letGo = false;
    const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    while (!letGo && std::chrono::steady_clock::now() < deadline) {
        letGo = client->SendFails("more");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(letGo) << "a client that kept sending held its worker past the pressure bound";
}

}  // namespace
