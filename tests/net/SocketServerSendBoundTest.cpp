// The bound on each piece of a reply: a client that does not take its reply is let go, one
// that takes it, however slowly within the bound, gets it whole. Over loopback, inside a
// private network namespace, where port 80 is free.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ServerFixtures.h"
#include "net/SocketServer.h"
#include "support/LoopbackClient.h"

namespace {

TEST(SocketServerSendBound, AClientThatTakesLessThanAPieceWithinTheBoundIsLetGo) {
    // The receive and reading after the reply are bounded far longer, so that only the
    // send bound can end these connections.
    constexpr DWORD kSendBound = 500;
    struct Case {
        const char* name;
        // Half of it is the slice in which a send waits, at least 1 ms.
        DWORD pressureBound;
        // Bytes read first, as fast as they come.
        std::size_t readFirst;
        // Then bytes read in each pause, and the pause: far less than a piece within the
        // bound, yet enough that the server's sends see room now and then.
        std::size_t readEachTime;
        std::chrono::milliseconds pause;
    };
    const DWORD usual = kPressureBoundMilliseconds;
    const Case cases[] = {
        {"reads nothing", usual, 0, 0, std::chrono::milliseconds(50)},
        {"reads a little now and then", usual, 0, 2048, std::chrono::milliseconds(50)},
        // Many pieces taken between two of the server's looks count once: the bound on the
        // next piece starts from the last of them, not one piece further.
        {"reads a quarter of its reply at once, then nothing", usual,
         OverloadDelegate::kBigReplyBytes / 4, 0, std::chrono::milliseconds(50)},
        // Half of the shortest pressure bound is no time, which a send would take as no
        // limit at all.
        {"reads nothing, with the shortest pressure bound", 1, 0, 0, std::chrono::milliseconds(50)},
    };
    for (const Case& test : cases) {
        ConnectionBounds bounds;
        bounds.send = kSendBound;
        bounds.underPressure = test.pressureBound;
        OverloadDelegate delegate;
        auto server = StartServer(delegate, bounds);
        const int releasedBefore = delegate.bigRepliesReleased;
        LoopbackClient client(kPort, kSlowReaderWait, kSlowReader);
        ASSERT_TRUE(client.connected) << test.name;
        client.Send("big");
        std::size_t received = 0;
        const auto firstDeadline = std::chrono::steady_clock::now() + kEndLimit;
        while (received < test.readFirst && std::chrono::steady_clock::now() < firstDeadline) {
            received += TakeBytes(client, 4096);
        }
        ASSERT_GE(received, test.readFirst) << test.name;
        const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
        while (delegate.bigRepliesReleased == releasedBefore &&
               std::chrono::steady_clock::now() < deadline) {
            received += test.readEachTime > 0 ? TakeBytes(client, test.readEachTime) : 0;
            std::this_thread::sleep_for(test.pause);
        }
        EXPECT_GT(delegate.bigRepliesReleased, releasedBefore) << test.name << " is let go";
        EXPECT_LT(received, static_cast<std::size_t>(OverloadDelegate::kBigReplyBytes))
            << test.name;
    }
}

TEST(SocketServerSendBound, AClientThatReadsItsReplyGetsItWholeHoweverLongItTakes) {
    // The sends wait in slices of half the pressure bound (250 ms), far shorter than the
    // bound: a pause longer than a slice, shorter than the bound, costs nothing.
    ConnectionBounds bounds;
    bounds.send = 2000;
    bounds.underPressure = 500;
    struct Case {
        const char* name;
        std::chrono::milliseconds pause;
    };
    const Case cases[] = {
        {"reads at once", std::chrono::milliseconds(0)},
        {"pauses for several slices before it reads", std::chrono::milliseconds(1200)},
    };
    OverloadDelegate delegate;
    auto server = StartServer(delegate, bounds);
    for (const Case& test : cases) {
        LoopbackClient client(kPort, kReplyLimit);
        ASSERT_TRUE(client.connected);
        client.Send("big");
        std::this_thread::sleep_for(test.pause);
        std::string received;
        static_cast<void>(client.ReceiveToEnd(received));
        EXPECT_EQ(received.size(), static_cast<std::size_t>(OverloadDelegate::kBigReplyBytes))
            << test.name;
    }
}

}  // namespace
