// The cap on the connections that the socket server holds at once: the one past it waits
// in the backlog until a connection ends. Over loopback, inside a private network
// namespace, where port 80 is free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServerFixtures.h"
#include "net/SocketServer.h"
#include "support/LoopbackClient.h"

namespace {

// A gated delegate that counts the listening thread's looks for replies refused for their
// size, and has none to tell.
class CountedLooks : public GatedDelegate {
  public:
    OversizedReplyCounts TakeOversizedReplies() noexcept override {
        ++looks;
        return OversizedReplyCounts();
    }

    std::atomic<int> looks{0};
};

TEST(SocketServerCap, TheServerNeverHoldsMoreConnectionsThanItsCap) {
    // A request in progress is never ended under pressure, so each one held in the delegate
    // holds its connection for as long as the test likes.
    constexpr std::int32_t kCap = 5;
    GatedDelegate delegate;
    GateOpener opener{delegate};
    SocketServer server(kPort, &delegate, ConnectionBounds(), kCap);
    server.Start();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    clients.push_back(ConnectWhenListening(kPort, kReplyLimit));
    ASSERT_NE(clients.front(), nullptr);
    for (int index = 1; index <= kCap; ++index) {
        clients.push_back(std::make_unique<LoopbackClient>(kPort, kReplyLimit));
        ASSERT_TRUE(clients.back()->connected);
    }
    for (auto& client : clients) {
        ASSERT_TRUE(client->Send("request"));
    }
    ASSERT_TRUE(delegate.WaitUntilInside(kCap)) << "the cap's connections were not served";
    // The one past the cap waits in the backlog: given time that it would need to reach the
    // delegate were it accepted, it does not.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(delegate.MostInside(), kCap);
    // Once a connection ends, the one that waited is served.
    delegate.ReleaseOne();
    ASSERT_TRUE(delegate.WaitUntilInside(kCap)) << "the connection past the cap was not served";
    EXPECT_EQ(delegate.MostInside(), kCap);
    delegate.Open();
    for (auto& client : clients) {
        std::string reply;
        EXPECT_TRUE(HasEnded(client->ReceiveToEnd(reply)));
        EXPECT_EQ(reply, "ok");
    }
}

TEST(SocketServerCap, TheListeningThreadLooksAroundWhetherClientsComeOrItWaitsAtTheCap) {
    // It looks around (here: for replies refused for their size) before each accept, which
    // waits a scan interval at most, and while it waits for room at the cap: about ten times
    // a second at least, half of that on a loaded machine, with no client coming.
    constexpr std::int32_t kCap = 2;
    constexpr auto kMeasured = std::chrono::seconds(1);
    constexpr int kFewestLooks = 5;
    struct Case {
        const char* name;
        int held;
    };
    const Case cases[] = {{"below the cap", 0}, {"at the cap", kCap}};
    for (const Case& c : cases) {
        CountedLooks delegate;
        GateOpener opener{delegate};
        SocketServer server(kPort, &delegate, ConnectionBounds(), kCap);
        server.Start();
        std::vector<std::unique_ptr<LoopbackClient>> clients;
        clients.push_back(ConnectWhenListening(kPort, kReplyLimit));
        ASSERT_NE(clients.front(), nullptr) << c.name;
        for (int index = 1; index < c.held; ++index) {
            clients.push_back(std::make_unique<LoopbackClient>(kPort, kReplyLimit));
        }
        // Held in the delegate, each holds its connection; the probe of a case below the
        // cap is closed at once.
        for (int index = 0; index < c.held; ++index) {
            ASSERT_TRUE(clients[static_cast<std::size_t>(index)]->Send("request")) << c.name;
        }
        if (c.held == 0) {
            clients.clear();
        }
        ASSERT_TRUE(delegate.WaitUntilInside(c.held)) << c.name;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int before = delegate.looks;
        std::this_thread::sleep_for(kMeasured);
        EXPECT_GE(delegate.looks - before, kFewestLooks) << c.name << ", looks in a second";
        delegate.Open();
    }
}

}  // namespace
