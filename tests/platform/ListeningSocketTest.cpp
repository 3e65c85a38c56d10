// The listening socket as the server prepares, binds and accepts on it: why a bind failed,
// in words for the operator, an accept that waits within a bound, and a port that no second
// listener can take from it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "support/RunAside.h"

namespace {

class ListeningSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override {
        for (SOCKET socket : sockets) {
            static_cast<void>(closesocket(socket));
        }
        static_cast<void>(WSACleanup());
    }

    // A new socket, closed at the end of the case; prepared as the server prepares its own.
    SOCKET NewSocket(bool prepared = true) {
        SOCKET made = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockets.push_back(made);
        if (prepared) {
            platform::PrepareListeningSocket(made);
        }
        return made;
    }

    std::vector<SOCKET> sockets;
};

sockaddr_in Address(std::uint32_t host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host);
    address.sin_port = htons(port);
    return address;
}

bool Bind(SOCKET socket, std::uint32_t host, std::uint16_t port) {
    sockaddr_in address = Address(host, port);
    return bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != SOCKET_ERROR;
}

bool ConnectTo(SOCKET client, std::uint16_t port) {
    sockaddr_in address = Address(INADDR_LOOPBACK, port);
    return connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != SOCKET_ERROR;
}

std::uint16_t PortOf(SOCKET bound) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    static_cast<void>(getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length));
    return ntohs(address.sin_port);
}

// A port that a listener of this process holds on every local address.
std::uint16_t HeldPort(SOCKET listener) {
    if (!Bind(listener, INADDR_ANY, 0) || listen(listener, SOMAXCONN) == SOCKET_ERROR) {
        return 0;
    }
    return PortOf(listener);
}

TEST_F(ListeningSocket, ABindThatFailsSaysWhyInWordsOrInTheSystemsOwn) {
    const std::uint16_t held = HeldPort(NewSocket());
    ASSERT_NE(held, 0);
    // An address of the range kept for documentation: no machine has it, and a bind to it
    // sends nothing.
    constexpr std::uint32_t kNoSuchAddress = 0xC0000201;
    struct Case {
        const char* name;
        std::uint32_t host;
        std::uint16_t port;
        // How the reason begins; on Windows the system may add why the port is in use.
        std::string words;
        // The system's own message follows the words, in whatever language it speaks.
        bool thenTheSystemsMessage;
    };
    const Case cases[] = {
        {"a port in use", INADDR_ANY, held,
         "port " + std::to_string(held) + " is in use by another program", false},
        {"an address that no local interface has", kNoSuchAddress, 0, "the system says: ", true},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(Bind(NewSocket(), c.host, c.port)) << c.name;
        const std::string reason = platform::BindFailureReason(c.port);
        EXPECT_EQ(reason.substr(0, c.words.size()), c.words) << c.name;
        if (c.thenTheSystemsMessage) {
            EXPECT_GT(reason.size(), c.words.size()) << c.name;
        }
    }
}

// What an accept within a bound came to, as the thread that made it saw it.
struct Accepted {
    SOCKET socket = INVALID_SOCKET;
    bool nothingCame = false;
    // How long the call took.
    std::chrono::milliseconds took{0};
    // Whether the failure, when it failed, may pass.
    bool passing = false;
};

TEST_F(ListeningSocket, AnAcceptWithinItsBoundTakesAWaitingClientOrSaysThatNoneCame) {
    constexpr DWORD kBound = 100;
    // Far past the bound: reached only by an accept that does not keep it.
    constexpr auto kWaitLimit = std::chrono::seconds(10);
    struct Case {
        const char* name;
        bool clientWaits;
        bool interrupted;
        bool accepted;
        // Whether the accept says that no client came; unknown for an interrupted socket,
        // whose accept fails at once on POSIX and whose wait runs out on Windows.
        std::optional<bool> nothingCame;
    };
    const Case cases[] = {
        {"a client waits", true, false, true, false},
        {"no client comes", false, false, false, true},
        // As at the stop: nothing is accepted, and the accept returns within its bound.
        {"the listening socket is interrupted", false, true, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SOCKET listening = NewSocket();
        const std::uint16_t port = HeldPort(listening);
        ASSERT_NE(port, 0) << c.name;
        platform::PrepareBoundedAccepts(listening);
        if (c.clientWaits) {
            ASSERT_TRUE(ConnectTo(NewSocket(false), port)) << c.name;
        }
        if (c.interrupted) {
            platform::InterruptSocket(listening);
        }
        // Aside, so that an accept that waits past its bound fails the case instead of
        // hanging it: it is then interrupted.
        std::future<Accepted> returned = RunAside([listening] {
            Accepted result;
            const auto start = std::chrono::steady_clock::now();
            result.socket = platform::AcceptWithin(listening, kBound, result.nothingCame);
            result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            result.passing = result.socket == INVALID_SOCKET && platform::IsPassingAcceptFailure();
            return result;
        });
        if (returned.wait_for(kWaitLimit) != std::future_status::ready) {
            platform::InterruptSocket(listening);
            ADD_FAILURE() << c.name << ": the accept waited past its bound";
            returned.wait();
            continue;
        }
        const Accepted result = returned.get();
        if (result.socket != INVALID_SOCKET) {
            sockets.push_back(result.socket);
        }
        EXPECT_EQ(result.socket != INVALID_SOCKET, c.accepted) << c.name;
        if (c.nothingCame) {
            EXPECT_EQ(result.nothingCame, *c.nothingCame) << c.name;
        }
        if (result.nothingCame) {
            // It waited for a client, not only looked: a lower bound, and a loose one, since
            // a wait may end late on a busy machine but never early.
            EXPECT_GE(result.took.count(), kBound / 2) << c.name;
        }
        if (!c.accepted && !result.nothingCame) {
            EXPECT_FALSE(result.passing) << c.name;
        }
    }
}

TEST_F(ListeningSocket, NoSecondListenerTakesThePortOnAMoreSpecificAddress) {
    const std::uint16_t held = HeldPort(NewSocket());
    ASSERT_NE(held, 0);
    // Another program that asks to share addresses, as Windows lets a socket with
    // SO_REUSEADDR take a port on a more specific address unless the listener holds it for
    // its exclusive use.
    SOCKET second = NewSocket(false);
    const int enable = 1;
    ASSERT_EQ(setsockopt(second, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&enable),
                         sizeof enable),
              0);
    EXPECT_FALSE(Bind(second, INADDR_LOOPBACK, held)) << "a second listener took the port";
}

}  // namespace
