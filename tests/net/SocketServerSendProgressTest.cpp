// What counts as progress of a reply's send: bytes that the client takes, each piece within
// the send bound, also under pressure; not bytes that the system buffers for a client that
// reads nothing. A server and one slow reader, whose connection the server's end holds only
// a small send buffer for, so that the server hands its reply over only as fast as the
// client takes it. Over loopback, inside a private network namespace, where port 80 is
// free.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ServerFixtures.h"
#include "net/SocketServer.h"
#include "platform/Platform.h"
#include "support/LoopbackClient.h"
#include "support/TestPlatform.h"

namespace {

// Returns the local port of a socket, 0 when it has none.
std::uint16_t PortOf(SOCKET socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// Why a test cannot take hold of the server's end of a connection here and give it a send
// buffer of bytes: found on a loopback connection of the test's own, before any server
// runs. Empty when it can.
std::string WhyNoServerEndCanBeSized(int bytes) {
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return "the socket library does not start";
    }
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKET peer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    auto* name = reinterpret_cast<sockaddr*>(&address);
    SOCKET accepted = INVALID_SOCKET;
    if (bind(listener, name, sizeof address) == 0 && listen(listener, 1) == 0 &&
        getsockname(listener, name, &length) == 0 && connect(peer, name, sizeof address) == 0) {
        accepted = accept(listener, nullptr, nullptr);
    }
    std::string why;
    if (accepted == INVALID_SOCKET) {
        why = "no loopback connection can be made here";
    } else if (testplatform::SocketConnectedTo(PortOf(peer)) != accepted) {
        why = "this system lets a test find no socket by the port of its peer";
    } else if (!testplatform::SetSendBuffer(accepted, bytes)) {
        why = "this system lets a test give no socket a send buffer of " + std::to_string(bytes) +
              " bytes";
    }
    for (SOCKET opened : {accepted, peer, listener}) {
        if (opened != INVALID_SOCKET) {
            static_cast<void>(closesocket(opened));
        }
    }
    static_cast<void>(WSACleanup());
    return why;
}

// Reads the reply to its end in steps: stepBytes, then a pause, and again. Returns the count
// received. Gives up when the server ended the connection, or nothing came for kReplyLimit.
std::size_t ReadInSteps(LoopbackClient& client, std::size_t stepBytes,
                        std::chrono::milliseconds pause) {
    std::size_t total = 0;
    auto lastByte = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(kReplyLimit);
    for (;;) {
        for (std::size_t step = 0; step < stepBytes;) {
            std::string received;
            const Receipt receipt =
                client.Receive(received, std::min<std::size_t>(stepBytes - step, 4096));
            if (HasEnded(receipt)) {
                return total;
            }
            if (receipt == Receipt::kWaitPassed &&
                std::chrono::steady_clock::now() - lastByte > limit) {
                return total;
            }
            if (receipt == Receipt::kBytes) {
                step += received.size();
                total += received.size();
                lastByte = std::chrono::steady_clock::now();
            }
        }
        std::this_thread::sleep_for(pause);
    }
}

// Where the system does not let a test find and size the server's end, every case skips.
class SocketServerSendProgress : public ::testing::Test {
  protected:
    static constexpr int kNarrowSendBuffer = 16 * 1024;
    // The steps by which a test may grow that buffer, each by two pieces.
    static constexpr int kGrowthSteps = 40;

    // The send buffer of the server's end grown by steps.
    static constexpr int GrownBy(int steps) {
        return kNarrowSendBuffer + steps * 2 * platform::kSendPieceBytes;
    }

    void SetUp() override {
        const std::string why = WhyNoServerEndCanBeSized(kNarrowSendBuffer);
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    // Starts a new server with bounds, not short of memory, connects the client and narrows
    // the server's end of its connection. Fails the test when the server does not accept it.
    void Connect(const ConnectionBounds& bounds) {
        client.reset();
        server.reset();
        delegate.shortOfMemory = false;
        server = StartServer(delegate, bounds);
        client = std::make_unique<LoopbackClient>(kPort, kSlowReaderWait, kSlowReader);
        ASSERT_TRUE(client->connected);
        serverEnd = client->ServerEnd(kReplyLimit);
        ASSERT_NE(serverEnd, INVALID_SOCKET) << "the server did not accept the connection";
        ASSERT_TRUE(testplatform::SetSendBuffer(serverEnd, kNarrowSendBuffer));
    }

    OverloadDelegate delegate;
    std::unique_ptr<SocketServer> server;
    std::unique_ptr<LoopbackClient> client;
    SOCKET serverEnd = INVALID_SOCKET;
};

TEST_F(SocketServerSendProgress,
       AClientThatTakesEachPieceWithinTheBoundGetsItAllThoughItTakesLonger) {
    // Four pieces a bound, sixteen pieces: the whole reply takes about four bounds.
    ConnectionBounds bounds;
    bounds.send = 1000;
    ASSERT_NO_FATAL_FAILURE(Connect(bounds));
    client->Send("medium");
    EXPECT_EQ(ReadInSteps(*client, platform::kSendPieceBytes, std::chrono::milliseconds(250)),
              static_cast<std::size_t>(OverloadDelegate::kMediumReplyBytes));
}

TEST_F(SocketServerSendProgress, UnderPressureAReaderThatKeepsReadingGetsItsWholeReply) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        DWORD sendBound;
        DWORD pressureBound;
        const char* request;
        std::int32_t replyBytes;
        // Bytes read in each step, and the pause after each.
        std::size_t stepBytes;
        milliseconds pause;
    };
    // Under pressure the sends wait in slices of half the pressure bound.
    const Case cases[] = {
        // The send bound is far longer than the reply takes, the pressure bound far
        // shorter: a send that waited for all of its bytes at once would show no progress
        // for seconds.
        {"takes a piece far within the pressure bound", 30000, 1000, "medium",
         OverloadDelegate::kMediumReplyBytes, 32 * 1024, milliseconds(100)},
        // Each piece takes more than a slice (about 1.6 s against slices of 1 s), the whole
        // reply more than the send bound, each piece well within it: the deadline is
        // renewed for every piece taken, whatever the slice.
        {"takes each piece in more than a slice", 4000, 2000, "small",
         OverloadDelegate::kSmallReplyBytes, 4 * 1024, milliseconds(100)},
        // Each piece takes twice the pressure bound (about 2 s against 1 s), a few KiB at a
        // time: every byte taken counts as activity, not only a whole piece.
        {"takes each piece more slowly than the pressure bound", 30000, 1000, "small",
         OverloadDelegate::kSmallReplyBytes, 4 * 1024, milliseconds(125)},
    };
    for (const Case& test : cases) {
        ConnectionBounds bounds;
        bounds.send = test.sendBound;
        bounds.underPressure = test.pressureBound;
        ASSERT_NO_FATAL_FAILURE(Connect(bounds)) << test.name;
        client->Send(test.request);
        delegate.shortOfMemory = true;
        // A client lets the listening thread find the pressure, and then it looks in slices.
        LoopbackClient passing(kPort);
        passing.Send("x");
        EXPECT_EQ(ReceiveOnce(passing), "rr") << test.name;
        EXPECT_EQ(ReadInSteps(*client, test.stepBytes, test.pause),
                  static_cast<std::size_t>(test.replyBytes))
            << test.name;
    }
}

TEST_F(SocketServerSendProgress,
       BytesTheSystemBuffersForAClientThatReadsNothingDoNotRenewTheBound) {
    // The system takes a piece more into its own buffer every step, far within the bound,
    // while the client reads nothing: as a send buffer grows when memory pressure ends.
    ConnectionBounds bounds;
    bounds.send = 500;
    bounds.underPressure = 500;
    constexpr int kSteps = kGrowthSteps;
    constexpr auto kStep = std::chrono::milliseconds(200);
    const std::string why = WhyNoServerEndCanBeSized(GrownBy(kSteps));
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_NO_FATAL_FAILURE(Connect(bounds));
    client->Send("big");
    int step = 0;
    while (delegate.bigRepliesReleased == 0 && step < kSteps) {
        std::this_thread::sleep_for(kStep);
        ++step;
        if (delegate.bigRepliesReleased == 0) {
            static_cast<void>(testplatform::SetSendBuffer(serverEnd, GrownBy(step)));
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    while (delegate.bigRepliesReleased == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPollPause);
    }
    EXPECT_EQ(delegate.bigRepliesReleased, 1);
    EXPECT_LT(step, kSteps) << "held while the system kept taking bytes that nobody read";
}

}  // namespace
