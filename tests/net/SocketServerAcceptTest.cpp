// How the listening thread takes connections: failed accepts, those that may pass and
// those that do not, and the real pause between them, which a stop ends. The accepts are a
// script of the test's own. Over loopback, inside a private network namespace, where port 80
// is free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ServerFixtures.h"
#include "net/ListeningActions.h"
#include "net/SocketServer.h"
#include "platform/Platform.h"
#include "support/LoopbackClient.h"

namespace {

// Accepts as a script says, one letter for each accept: 'A' accepts for real (a slice in
// which no client comes does not count), 'P' fails with a failure that may pass, 'E' with one
// that does not; past the script's end it accepts. Every
// pause between accepts is recorded and returns at once.
class ScriptedAccepts {
  public:
    explicit ScriptedAccepts(std::string steps) : script(std::move(steps)) {}

    ListeningActions Actions() {
        ListeningActions actions;
        actions.accept = [this](SOCKET listening, DWORD milliseconds, bool& nothingCame) {
            if (Peek() == 'A') {
                lastMayPass = false;
                const SOCKET accepted =
                    platform::AcceptWithin(listening, milliseconds, nothingCame);
                // A slice in which no client came is no accept of the script.
                if (!nothingCame) {
                    static_cast<void>(Take());
                }
                return accepted;
            }
            lastMayPass = Take() == 'P';
            nothingCame = false;
            return INVALID_SOCKET;
        };
        actions.mayFailurePass = [this] { return lastMayPass; };
        actions.pause = [this](DWORD milliseconds, const std::atomic<bool>&) {
            std::lock_guard<std::mutex> guard(lock);
            pauses.push_back(milliseconds);
        };
        return actions;
    }

    std::vector<DWORD> Pauses() {
        std::lock_guard<std::mutex> guard(lock);
        return pauses;
    }

  private:
    char Peek() {
        std::lock_guard<std::mutex> guard(lock);
        return calls < script.size() ? script[calls] : 'A';
    }

    char Take() {
        std::lock_guard<std::mutex> guard(lock);
        return calls < script.size() ? script[calls++] : 'A';
    }

    const std::string script;
    std::mutex lock;
    std::size_t calls = 0;
    // Read right after the failed accept, on the listening thread.
    bool lastMayPass = false;
    std::vector<DWORD> pauses;
};

// Sends a request on a new connection and returns its reply; empty when none came.
std::string Exchange() {
    auto client = ConnectWhenListening(kPort, kReplyLimit);
    if (client == nullptr || !client->Send("request")) {
        return std::string();
    }
    std::string reply;
    static_cast<void>(client->ReceiveToEnd(reply));
    return reply;
}

TEST(SocketServerAccept, FailuresThatMayPassAreWaitedOutLongerEachTimeAndAcceptingGoesOn) {
    ScriptedAccepts accepts("PPPAPA");
    GatedDelegate delegate;
    delegate.Open();
    SocketServer server(kPort, &delegate, ConnectionBounds(), 0, accepts.Actions());
    server.Start();
    EXPECT_EQ(Exchange(), "ok") << "after three failures in a row";
    EXPECT_EQ(Exchange(), "ok") << "after a failure that followed a success";
    EXPECT_EQ(Exchange(), "ok");
    // The waits double within a run of failures, and a success starts them short again.
    const DWORD first = AcceptBackOff::kFirstDelayMilliseconds;
    EXPECT_EQ(accepts.Pauses(), (std::vector<DWORD>{first, first * 2, first * 4, first}));
}

TEST(SocketServerAccept, ASliceInWhichNoClientComesIsNoFailedAccept) {
    // The platform's own accept, and its own word on whether a failure passes: while no
    // client comes, the accept waits slice after slice, with no pause between them, and
    // takes the next client that comes.
    std::mutex lock;
    std::vector<DWORD> pauses;
    ListeningActions listening;
    listening.pause = [&lock, &pauses](DWORD milliseconds, const std::atomic<bool>&) {
        std::lock_guard<std::mutex> guard(lock);
        pauses.push_back(milliseconds);
    };
    GatedDelegate delegate;
    delegate.Open();
    SocketServer server(kPort, &delegate, ConnectionBounds(), 0, listening);
    server.Start();
    EXPECT_EQ(Exchange(), "ok");
    // Several slices of a scan interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * PressureScan::kIntervalMilliseconds));
    EXPECT_EQ(Exchange(), "ok") << "after slices in which no client came";
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(pauses, std::vector<DWORD>()) << "pauses between the slices";
}

TEST(SocketServerAccept, AFailureThatDoesNotPassEndsTheAcceptingAndClosesTheListeningSocket) {
    ScriptedAccepts accepts("AE");
    GatedDelegate delegate;
    delegate.Open();
    SocketServer server(kPort, &delegate, ConnectionBounds(), 0, accepts.Actions());
    server.Start();
    EXPECT_EQ(Exchange(), "ok");
    bool refused = false;
    const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    while (!refused && std::chrono::steady_clock::now() < deadline) {
        LoopbackClient late(kPort);
        refused = !late.connected;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refused) << "the server still listened after a failure that does not pass";
    EXPECT_TRUE(accepts.Pauses().empty());
}

TEST(SocketServerAccept, TheRealPauseAfterAFailedAcceptEndsSoonOnceTheStopBegins) {
    // The pause that the server waits between failed accepts, itself: a stop that begins
    // before it or during it ends it within a few of its slices, not at its end.
    struct Case {
        const char* name;
        std::chrono::milliseconds stopAfter;
    };
    const Case cases[] = {{"stop before the pause", std::chrono::milliseconds(-1)},
                          {"stop during the pause", std::chrono::milliseconds(100)}};
    constexpr DWORD kPause = 10000;
    // About 50 ms, with room for a loaded machine; far below the pause.
    constexpr auto kSoon = std::chrono::milliseconds(250);
    const ListeningActions real;
    for (const Case& c : cases) {
        std::atomic<bool> stopping{c.stopAfter.count() < 0};
        std::atomic<bool> returned{false};
        std::thread pausing([&] {
            real.pause(kPause, stopping);
            returned = true;
        });
        if (!stopping) {
            std::this_thread::sleep_for(c.stopAfter);
        }
        EXPECT_FALSE(returned && !stopping) << c.name << ": the pause ended before the stop";
        const auto stopped = std::chrono::steady_clock::now();
        stopping = true;
        pausing.join();
        const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - stopped);
        EXPECT_LE(late.count(), kSoon.count()) << c.name << ", in milliseconds after the stop";
    }
}

}  // namespace
