// The cap on the connections that the socket server holds at once: the one past it waits
// in the backlog until a connection ends. Over loopback, inside a private network
// namespace, where port 80 is free.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServerFixtures.h"
#include "net/SocketServer.h"
#include "support/LoopbackClient.h"

namespace {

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

}  // namespace
