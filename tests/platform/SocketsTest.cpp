#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/Platform.h"
#include "support/LoopbackClient.h"
#include "support/RunAside.h"
#include "support/TestPlatform.h"

namespace {

// The longest wait for a blocked call to return; reached only when the call stays blocked.
constexpr auto kWakeLimit = std::chrono::seconds(30);
constexpr auto kRetryInterval = std::chrono::milliseconds(50);
// The longest wait of a receive that should return at once: a failure is reported, not hung.
constexpr DWORD kReceiveLimitMilliseconds = 10000;

class SocketLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { static_cast<void>(WSACleanup()); }
};

SOCKET NewSocket() {
    return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
}

// Binds a prepared socket to a loopback port (0: one that the system picks). Returns the
// socket, or INVALID_SOCKET when it cannot bind.
SOCKET BindLoopback(std::uint16_t port) {
    SOCKET bound = NewSocket();
    platform::PrepareListeningSocket(bound);
    sockaddr_in address = LoopbackAddress(port);
    if (bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
        static_cast<void>(closesocket(bound));
        return INVALID_SOCKET;
    }
    return bound;
}

std::uint16_t PortOf(SOCKET bound) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    static_cast<void>(getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length));
    return ntohs(address.sin_port);
}

SOCKET Connect(std::uint16_t port) {
    SOCKET client = NewSocket();
    sockaddr_in address = LoopbackAddress(port);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
        static_cast<void>(closesocket(client));
        return INVALID_SOCKET;
    }
    return client;
}

// Sets listening to a listening loopback socket, client to a socket connected to it and
// connection to the accepted end of that connection; fails the test when one cannot be made.
void ConnectOverLoopback(SOCKET& listening, SOCKET& client, SOCKET& connection) {
    listening = BindLoopback(0);
    ASSERT_NE(listening, INVALID_SOCKET);
    ASSERT_NE(listen(listening, SOMAXCONN), SOCKET_ERROR);
    client = Connect(PortOf(listening));
    ASSERT_NE(client, INVALID_SOCKET);
    connection = accept(listening, nullptr, nullptr);
    ASSERT_NE(connection, INVALID_SOCKET);
}

// Interrupts socket until the call behind returned has come back, since the call may not
// have blocked yet at the first interruption. Returns whether it came back within the limit.
template <typename Result>
bool InterruptUntilReturned(SOCKET socket, std::future<Result>& returned) {
    const auto deadline = std::chrono::steady_clock::now() + kWakeLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (returned.wait_for(kRetryInterval) == std::future_status::ready) {
            return true;
        }
        platform::InterruptSocket(socket);
    }
    return false;
}

TEST_F(SocketLibrary, InterruptSocketWakesABlockedAcceptAndKeepsTheHandle) {
    SOCKET listening = BindLoopback(0);
    ASSERT_NE(listening, INVALID_SOCKET);
    ASSERT_NE(listen(listening, SOMAXCONN), SOCKET_ERROR);

    std::future<SOCKET> accepted =
        RunAside([listening] { return accept(listening, nullptr, nullptr); });
    ASSERT_TRUE(InterruptUntilReturned(listening, accepted));
    EXPECT_EQ(accepted.get(), INVALID_SOCKET);
    EXPECT_EQ(closesocket(listening), 0);
}

TEST_F(SocketLibrary, InterruptSocketWakesABlockedReceiveAndFailsLaterCalls) {
    SOCKET listening = INVALID_SOCKET;
    SOCKET client = INVALID_SOCKET;
    SOCKET connection = INVALID_SOCKET;
    ASSERT_NO_FATAL_FAILURE(ConnectOverLoopback(listening, client, connection));

    std::future<long> received = RunAside([connection] {
        char buffer[16];
        return static_cast<long>(recv(connection, buffer, sizeof buffer, 0));
    });
    ASSERT_TRUE(InterruptUntilReturned(connection, received));
    // The peer sent nothing, so the wake is the interruption: an end (0) or a failure.
    EXPECT_LE(received.get(), 0);

    // A bound on the later receive, so that one that waits is reported, not hung.
    static_cast<void>(platform::SetReceiveTimeout(connection, kReceiveLimitMilliseconds));
    char buffer[16];
    const long later = static_cast<long>(recv(connection, buffer, sizeof buffer, 0));
    EXPECT_LE(later, 0);
    EXPECT_FALSE(later == SOCKET_ERROR && testplatform::ReceiveTimedOut())
        << "a later receive waited";
    EXPECT_EQ(static_cast<long>(send(connection, "reply", 5, 0)), SOCKET_ERROR);
    EXPECT_EQ(closesocket(connection), 0);
    static_cast<void>(closesocket(client));
    static_cast<void>(closesocket(listening));
}

TEST_F(SocketLibrary, HasUnreadBytesHoldsFromTheirArrivalUntilTheyAreReceived) {
    SOCKET listening = INVALID_SOCKET;
    SOCKET client = INVALID_SOCKET;
    SOCKET connection = INVALID_SOCKET;
    ASSERT_NO_FATAL_FAILURE(ConnectOverLoopback(listening, client, connection));

    ASSERT_TRUE(platform::SetReceiveTimeout(connection, kReceiveLimitMilliseconds));
    EXPECT_FALSE(platform::HasUnreadBytes(connection)) << "nothing sent yet";
    ASSERT_EQ(static_cast<long>(send(client, "abc", 3, 0)), 3);
    char buffer[16];
    // Waits for the bytes without taking them.
    ASSERT_GT(static_cast<long>(recv(connection, buffer, 1, MSG_PEEK)), 0);
    EXPECT_TRUE(platform::HasUnreadBytes(connection)) << "arrived, not received";
    std::int32_t taken = 0;
    while (taken < 3) {
        auto count = static_cast<long>(recv(connection, buffer, sizeof buffer, 0));
        ASSERT_GT(count, 0);
        taken += static_cast<std::int32_t>(count);
    }
    EXPECT_FALSE(platform::HasUnreadBytes(connection)) << "all received";
    EXPECT_TRUE(platform::HasUnreadBytes(INVALID_SOCKET)) << "unknown counts as unread";
    static_cast<void>(closesocket(connection));
    static_cast<void>(closesocket(client));
    static_cast<void>(closesocket(listening));
}

TEST_F(SocketLibrary, ASendThatRunsIntoItsTimeOutEndsAsTheSystemSaysAndCountsWhatWaits) {
    SOCKET listening = INVALID_SOCKET;
    SOCKET client = INVALID_SOCKET;
    SOCKET connection = INVALID_SOCKET;
    ASSERT_NO_FATAL_FAILURE(ConnectOverLoopback(listening, client, connection));
    ASSERT_TRUE(platform::SetSendTimeout(connection, 200));
    EXPECT_EQ(platform::UnacknowledgedBytes(connection), 0) << "nothing sent yet";

    // Far more than the buffers of both ends hold, while the peer reads nothing.
    const auto data = std::make_shared<std::string>(64 * 1024 * 1024, 'd');
    std::future<int> sent = RunAside([connection, data] {
        int total = 0;
        for (;;) {
            int count = platform::SendPiece(connection, data->data() + total,
                                            static_cast<int>(data->size()) - total);
            if (count <= 0) {
                return count == 0 ? total : -total - 1;
            }
            total += count;
        }
    });
    ASSERT_EQ(sent.wait_for(kWakeLimit), std::future_status::ready) << "the send never ended";
    ASSERT_TRUE(platform::SetReceiveTimeout(client, kReceiveLimitMilliseconds));
    const int result = sent.get();
    if (platform::kTimedOutSendKeepsTheSocket) {
        // The send returned what it had handed over, then nothing, and the socket is whole.
        ASSERT_GT(result, 0);
        EXPECT_GT(platform::UnacknowledgedBytes(connection), 0) << "waits for the peer";
    } else {
        // The send failed, after whole pieces only; nothing tells what waits.
        ASSERT_LT(result, 0);
        EXPECT_EQ((-result - 1) % platform::kSendPieceBytes, 0);
        EXPECT_EQ(platform::UnacknowledgedBytes(connection), 0);
    }
    const int handedOver = result > 0 ? result : -result - 1;
    std::future<bool> read = RunAside([client, handedOver] {
        std::string buffer(64 * 1024, '\0');
        for (int taken = 0; taken < handedOver;) {
            auto count = static_cast<int>(recv(client, &buffer[0], 64 * 1024, 0));
            if (count <= 0) {
                return false;
            }
            taken += count;
        }
        return true;
    });
    ASSERT_EQ(read.wait_for(kWakeLimit), std::future_status::ready);
    EXPECT_TRUE(read.get());
    // The peer has all of it: nothing waits once its acknowledgement has come.
    const auto deadline = std::chrono::steady_clock::now() + kWakeLimit;
    while (platform::UnacknowledgedBytes(connection) > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kRetryInterval);
    }
    EXPECT_EQ(platform::UnacknowledgedBytes(connection), 0);
    platform::InterruptSocket(client);
    static_cast<void>(closesocket(connection));
    static_cast<void>(closesocket(client));
    static_cast<void>(closesocket(listening));
}

TEST_F(SocketLibrary, ASendHandsOverAllThatItCanOrOnWindowsOnePieceAtATime) {
    SOCKET listening = INVALID_SOCKET;
    SOCKET client = INVALID_SOCKET;
    SOCKET connection = INVALID_SOCKET;
    ASSERT_NO_FATAL_FAILURE(ConnectOverLoopback(listening, client, connection));
    ASSERT_TRUE(platform::SetSendTimeout(connection, kReceiveLimitMilliseconds));
    ASSERT_TRUE(platform::SetReceiveTimeout(client, kReceiveLimitMilliseconds));
    // The peer reads all that comes until the end, so that the send never waits for long.
    std::future<int> read = RunAside([client] {
        std::string buffer(64 * 1024, '\0');
        int total = 0;
        for (;;) {
            auto count = static_cast<int>(recv(client, &buffer[0], 64 * 1024, 0));
            if (count <= 0) {
                return count == 0 ? total : -1;
            }
            total += count;
        }
    });
    const std::string data(3 * platform::kSendPieceBytes, 'p');
    const int length = static_cast<int>(data.size());
    const int sent = platform::SendPiece(connection, data.data(), length);
    // POSIX hands over all of it within the time-out; Windows, whose send gives no count
    // when its time-out passes, one piece.
    EXPECT_EQ(sent, platform::kTimedOutSendKeepsTheSocket ? length : platform::kSendPieceBytes);
    platform::EndSending(connection);
    ASSERT_EQ(read.wait_for(kWakeLimit), std::future_status::ready);
    EXPECT_EQ(read.get(), sent) << "the peer got what the send handed over";
    static_cast<void>(closesocket(connection));
    static_cast<void>(closesocket(client));
    static_cast<void>(closesocket(listening));
}

// Gives the socket a linger of no time, so that its close resets the connection.
void LingerNoTime(SOCKET socket) {
    linger none{};
    none.l_onoff = 1;
    none.l_linger = 0;
    static_cast<void>(setsockopt(socket, SOL_SOCKET, SO_LINGER,
                                 reinterpret_cast<const char*>(&none), sizeof none));
}

TEST_F(SocketLibrary, HasBeenResetHoldsOnlyOnceThePeerHasResetTheConnection) {
    enum class Peer { kStays, kEndsSending, kCloses, kResets, kResetsAndAReceiveFails };
    struct Case {
        Peer peer;
        const char* what;
        bool reset;
    };
    const Case cases[] = {
        {Peer::kStays, "the peer stays", false},
        {Peer::kEndsSending, "the peer has ended its sending side", false},
        {Peer::kCloses, "the peer has closed", false},
        {Peer::kResets, "the peer has reset", true},
        // The receive takes the error that the reset left, but the connection stays reset.
        {Peer::kResetsAndAReceiveFails, "the peer has reset, and a receive has failed for it",
         true},
    };
    for (const Case& test : cases) {
        SOCKET listening = INVALID_SOCKET;
        SOCKET client = INVALID_SOCKET;
        SOCKET connection = INVALID_SOCKET;
        ASSERT_NO_FATAL_FAILURE(ConnectOverLoopback(listening, client, connection));
        ASSERT_EQ(static_cast<long>(send(client, "GET", 3, 0)), 3);
        ASSERT_TRUE(platform::SetReceiveTimeout(connection, 10000));
        char buffer[16];
        const bool resets =
            test.peer == Peer::kResets || test.peer == Peer::kResetsAndAReceiveFails;
        if (resets) {
            LingerNoTime(client);
            static_cast<void>(closesocket(client));
            // The reset comes over loopback soon after the close: wait for it, bounded.
            auto deadline = std::chrono::steady_clock::now() + kWakeLimit;
            while (!platform::HasBeenReset(connection) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (test.peer == Peer::kResetsAndAReceiveFails) {
                // What came before the reset may still be received first; then the receive
                // fails, or ends where the system shows a reset as the end (Wine does).
                long received = 1;
                for (int receive = 0; receive < 4 && received > 0; ++receive) {
                    received = static_cast<long>(recv(connection, buffer, sizeof buffer, 0));
                }
                ASSERT_LE(received, 0) << test.what;
            }
        } else {
            ASSERT_EQ(static_cast<long>(recv(connection, buffer, sizeof buffer, 0)), 3)
                << test.what;
            if (test.peer == Peer::kEndsSending) {
                platform::EndSending(client);
            }
            if (test.peer == Peer::kCloses) {
                static_cast<void>(closesocket(client));
            }
            if (test.peer != Peer::kStays) {
                // The end of the peer's data has come.
                ASSERT_EQ(static_cast<long>(recv(connection, buffer, sizeof buffer, 0)), 0)
                    << test.what;
            }
        }
        EXPECT_EQ(platform::HasBeenReset(connection), test.reset) << test.what;
        EXPECT_EQ(platform::HasBeenReset(connection), test.reset) << test.what << ", asked again";
        static_cast<void>(closesocket(connection));
        if (test.peer != Peer::kCloses && !resets) {
            static_cast<void>(closesocket(client));
        }
        static_cast<void>(closesocket(listening));
    }
    EXPECT_FALSE(platform::HasBeenReset(INVALID_SOCKET)) << "unknown counts as not reset";
}

TEST_F(SocketLibrary, AnAcceptThatCannotEverSucceedIsNoPassingFailure) {
    SOCKET notListening = BindLoopback(0);
    ASSERT_NE(notListening, INVALID_SOCKET);
    EXPECT_EQ(accept(notListening, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_FALSE(platform::IsPassingAcceptFailure());
    static_cast<void>(closesocket(notListening));

    EXPECT_EQ(accept(INVALID_SOCKET, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_FALSE(platform::IsPassingAcceptFailure());
}

TEST_F(SocketLibrary, APreparedSocketBindsAgainAtOnceToAPortThatHasJustServed) {
    SOCKET listening = BindLoopback(0);
    ASSERT_NE(listening, INVALID_SOCKET);
    ASSERT_NE(listen(listening, SOMAXCONN), SOCKET_ERROR);
    const std::uint16_t port = PortOf(listening);
    SOCKET client = Connect(port);
    ASSERT_NE(client, INVALID_SOCKET);
    SOCKET connection = accept(listening, nullptr, nullptr);
    ASSERT_NE(connection, INVALID_SOCKET);
    // The server's side closes first, as the server does after its reply, so that its end
    // of the connection waits out TIME_WAIT.
    static_cast<void>(shutdown(connection, SD_BOTH));
    static_cast<void>(closesocket(connection));
    ASSERT_TRUE(platform::SetReceiveTimeout(client, kReceiveLimitMilliseconds));
    char buffer[16];
    EXPECT_EQ(static_cast<long>(recv(client, buffer, sizeof buffer, 0)), 0);
    static_cast<void>(closesocket(client));
    static_cast<void>(closesocket(listening));

    SOCKET again = BindLoopback(port);
    EXPECT_NE(again, INVALID_SOCKET);
    EXPECT_NE(listen(again, SOMAXCONN), SOCKET_ERROR);
    static_cast<void>(closesocket(again));
}

}  // namespace
