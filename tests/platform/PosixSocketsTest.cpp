// What only the POSIX build does for its sockets: the start of the socket library, which
// takes only its own version and raises the open-file limit; and the calls that a signal or
// an interruption meets: a send that a signal interrupts goes on, an accept that fails after
// its wait is told from no client, and a wait that a signal cuts short ends as failed.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/Platform.h"
#include "support/LoopbackClient.h"
#include "support/RunAside.h"

namespace {

constexpr auto kLongestWait = std::chrono::seconds(30);

TEST(PosixSocketLibrary, ItsStartRaisesTheOpenFileLimitAsFarAsTheProcessMay) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    constexpr rlim_t kLowered = 256;
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= kLowered) {
        GTEST_SKIP() << "the hard open-file limit is " << before.rlim_max
                     << ": no soft limit below it leaves room for the test";
    }
    rlimit lowered = before;
    lowered.rlim_cur = kLowered;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    WSADATA data;
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    rlimit raised{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, before.rlim_max);
    static_cast<void>(WSACleanup());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

TEST(PosixSocketLibrary, ItsStartTakesOnlyTheVersionThatItHas) {
    struct Case {
        WORD version;
        bool started;
    };
    // The POSIX build stands in for version 2.2, the one that the server asks for.
    const Case cases[] = {
        {MAKEWORD(2, 2), true},  {MAKEWORD(2, 0), false}, {MAKEWORD(2, 1), false},
        {MAKEWORD(1, 1), false}, {MAKEWORD(3, 2), false},
    };
    for (const Case& c : cases) {
        WSADATA data;
        const bool started = WSAStartup(c.version, &data) == 0;
        EXPECT_EQ(started, c.started)
            << "version " << (c.version & 0xFF) << "." << (c.version >> 8);
        if (started) {
            static_cast<void>(WSACleanup());
        }
    }
    EXPECT_NE(WSAStartup(MAKEWORD(2, 2), nullptr), 0) << "no data to fill";
}

// A connection over loopback, with its listening socket; closed at the end of its life.
class Connected {
  public:
    Connected() {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
        listening = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = LoopbackAddress(0);
        socklen_t length = sizeof address;
        if (bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listening, SOMAXCONN) != 0 ||
            getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            connection = accept(listening, nullptr, nullptr);
        }
    }
    ~Connected() {
        for (SOCKET socket : {connection, client, listening}) {
            if (socket != INVALID_SOCKET) {
                static_cast<void>(closesocket(socket));
            }
        }
        if (started) {
            static_cast<void>(WSACleanup());
        }
    }
    Connected(const Connected&) = delete;
    Connected& operator=(const Connected&) = delete;

    bool started = false;
    SOCKET listening = INVALID_SOCKET;
    SOCKET client = INVALID_SOCKET;
    // The accepted end; INVALID_SOCKET when the connection could not be made.
    SOCKET connection = INVALID_SOCKET;
};

// A handler that does nothing: the signal only interrupts the call that it meets.
void Interrupt(int /*number*/) {}

// Catches SIGUSR1 with Interrupt for as long as it lives, without SA_RESTART: a blocking
// call that the signal meets fails with EINTR.
class Interrupting {
  public:
    Interrupting() {
        struct sigaction action {};
        action.sa_handler = Interrupt;
        sigemptyset(&action.sa_mask);
        set = sigaction(SIGUSR1, &action, &before) == 0;
    }
    ~Interrupting() {
        if (set) {
            static_cast<void>(sigaction(SIGUSR1, &before, nullptr));
        }
    }
    Interrupting(const Interrupting&) = delete;
    Interrupting& operator=(const Interrupting&) = delete;

    bool set = false;

  private:
    struct sigaction before {};
};

// Runs call on a thread of its own and sends that thread SIGUSR1 every tenth of a second,
// at most signals times, until the call has returned: some of them meet it blocked,
// whatever the machine's load. Returns the future of its result.
template <typename Call>
auto RunInterrupted(Call call, int signals) {
    auto runner = std::make_shared<std::promise<pthread_t>>();
    std::future<pthread_t> thread = runner->get_future();
    auto result = RunAside([runner, call] {
        runner->set_value(pthread_self());
        return call();
    });
    if (thread.wait_for(kLongestWait) != std::future_status::ready) {
        return result;
    }
    const pthread_t running = thread.get();
    for (int signal = 0; signal < signals; ++signal) {
        if (result.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
            break;
        }
        static_cast<void>(pthread_kill(running, SIGUSR1));
    }
    return result;
}

TEST(PosixSockets, ASendThatASignalInterruptsGoesOnUntilItsTimeOut) {
    Connected connected;
    ASSERT_NE(connected.connection, INVALID_SOCKET);
    const SOCKET connection = connected.connection;
    // The peer reads nothing: once the buffers of both ends are full, a send takes nothing
    // until its time-out.
    ASSERT_TRUE(platform::SetSendTimeout(connection, 1000));
    const auto bytes = std::make_shared<std::string>(1 << 20, 'd');
    bool full = false;
    for (int send = 0; send < 1000 && !full; ++send) {
        const int count = platform::SendPiece(connection, bytes->data(), 1 << 20);
        ASSERT_GE(count, 0);
        full = count == 0;
    }
    ASSERT_TRUE(full) << "the buffers never filled";

    Interrupting interrupting;
    ASSERT_TRUE(interrupting.set);
    std::future<int> sent = RunInterrupted(
        [connection, bytes] { return platform::SendPiece(connection, bytes->data(), 1 << 20); }, 5);
    ASSERT_EQ(sent.wait_for(kLongestWait), std::future_status::ready);
    EXPECT_EQ(sent.get(), 0) << "the send failed where it should have waited out its time-out";
}

TEST(PosixSockets, AnAcceptThatFailsOnceTheWaitHasEndedIsNoClientThatDidNotCome) {
    Connected connected;
    ASSERT_NE(connected.connection, INVALID_SOCKET);
    const SOCKET listening = connected.listening;
    platform::PrepareBoundedAccepts(listening);
    // No client comes: only the interruption, as at the stop, ends the wait before its bound;
    // the accept after it fails at once.
    // Whether the accept failed and said that it did, not that no client came.
    std::future<bool> failed = RunAside([listening] {
        bool nothingCame = true;
        return platform::AcceptWithin(listening, 20000, nothingCame) == INVALID_SOCKET &&
               !nothingCame;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform::InterruptSocket(listening);
    ASSERT_EQ(failed.wait_for(kLongestWait), std::future_status::ready);
    EXPECT_TRUE(failed.get()) << "the failed accept was taken for no client";
}

TEST(PosixSockets, AWaitThatASignalCutsShortEndsAsFailedNotAsTimedOut) {
    Connected connected;
    ASSERT_NE(connected.connection, INVALID_SOCKET);
    const SOCKET connection = connected.connection;
    Interrupting interrupting;
    ASSERT_TRUE(interrupting.set);
    // Nothing comes: only a signal ends the wait before its bound.
    std::future<bool> readable = RunInterrupted(
        [connection] { return platform::WaitUntilReadable(connection, 20000); }, 100);
    ASSERT_EQ(readable.wait_for(kLongestWait), std::future_status::ready);
    EXPECT_TRUE(readable.get());
}

}  // namespace
