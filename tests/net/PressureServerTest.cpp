// The listening side of the socket server over loopback, each case with a delegate or
// accept of its own: the cap, room made under pressure while no client comes, the rate of
// the passes over the registry, a client that keeps sending after its reply, and accept
// failures. Runs inside a private network
// namespace, where port 80 is free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/SocketServer.h"
#include "platform/Platform.h"
#include "support/LoopbackClient.h"
#include "support/TestPlatform.h"

namespace {

constexpr std::int32_t kPort = 80;
// How long a case waits for an event that should come far sooner.
constexpr DWORD kEventLimitMilliseconds = 10000;
constexpr auto kEventLimit = std::chrono::milliseconds(kEventLimitMilliseconds);

// A loopback client whose every receive waits kEventLimit at most.
class Client : public LoopbackClient {
  public:
    Client() : LoopbackClient(kPort, kEventLimitMilliseconds) {}

    // Receives until the server ends the connection, or a receive waits out its limit.
    // Returns what came; ended says whether the server ended the connection (an orderly
    // end or a reset), not the limit.
    std::string ReceiveToEnd(bool& ended) {
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto count = ReceiveAppending(received, 4096);
            if (count <= 0) {
                ended = count == 0 || std::chrono::steady_clock::now() < deadline;
                return received;
            }
        }
        ended = false;
        return received;
    }

    // Returns whether the server has ended the connection (an orderly end or a reset), as a
    // receive that waits milliseconds at most finds it; false when the wait passed.
    bool EndedWithin(DWORD milliseconds) {
        SetReceiveLimit(milliseconds);
        std::string byte;
        auto count = ReceiveAppending(byte, 1);
        return count == 0 || (count < 0 && !testplatform::ReceiveTimedOut());
    }
};

// Connects a client, retrying while the server is not yet listening. Returns nullptr when
// no connection was made within kEventLimit.
std::unique_ptr<Client> ConnectWhenListening() {
    const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto client = std::make_unique<Client>();
        if (client->connected) {
            return client;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

// Answers "ok" to every request, and holds each request in the delegate while the test
// holds the gate, counting the requests inside at once.
class GatedDelegate : public ISocketServerDelegate {
  public:
    bool OnDataReceived(const char* /*data*/, std::int32_t /*length*/, char*& reply,
                        std::int32_t& replyLength) override {
        std::unique_lock<std::mutex> guard(lock);
        ++inside;
        mostInside = std::max(mostInside, inside);
        changed.notify_all();
        changed.wait(guard, [this] { return open || released > 0; });
        if (!open) {
            --released;
        }
        --inside;
        reply = static_cast<char*>(std::malloc(2));
        std::memcpy(reply, "ok", 2);
        replyLength = 2;
        return false;
    }

    bool PeerMaySendMore(const char* /*data*/, std::int32_t /*length*/) noexcept override {
        return peerMaySendMore;
    }

    bool IsShortOfMemory() noexcept override { return shortOfMemory; }

    // Waits until count requests are inside at once, kEventLimit at most. Returns whether
    // they were.
    bool WaitUntilInside(int count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kEventLimit, [this, count] { return inside >= count; });
    }

    // Lets one request out of the delegate.
    void ReleaseOne() {
        std::lock_guard<std::mutex> guard(lock);
        ++released;
        changed.notify_all();
    }

    // Lets every request through from now on.
    void Open() {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        changed.notify_all();
    }

    int MostInside() {
        std::lock_guard<std::mutex> guard(lock);
        return mostInside;
    }

    std::atomic<bool> peerMaySendMore{false};
    std::atomic<bool> shortOfMemory{false};

  private:
    std::mutex lock;
    std::condition_variable changed;
    int inside = 0;
    int mostInside = 0;
    int released = 0;
    bool open = false;
};

// Opens the gate before the server is destroyed, so that no worker stays in the delegate.
struct GateOpener {
    GatedDelegate& delegate;
    ~GateOpener() { delegate.Open(); }
};

TEST(SocketServerCap, TheServerNeverHoldsMoreConnectionsThanItsCap) {
    // A request in progress is never ended under pressure, so each one held in the delegate
    // holds its connection for as long as the test likes.
    constexpr std::int32_t kCap = 5;
    GatedDelegate delegate;
    GateOpener opener{delegate};
    SocketServer server(kPort, &delegate, ConnectionBounds(), kCap);
    server.Start();
    std::vector<std::unique_ptr<Client>> clients;
    clients.push_back(ConnectWhenListening());
    ASSERT_NE(clients.front(), nullptr);
    for (int index = 1; index <= kCap; ++index) {
        clients.push_back(std::make_unique<Client>());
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
        bool ended = false;
        EXPECT_EQ(client->ReceiveToEnd(ended), "ok");
        EXPECT_TRUE(ended);
    }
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
    std::vector<std::unique_ptr<Client>> idle;
    idle.push_back(ConnectWhenListening());
    ASSERT_NE(idle.front(), nullptr);
    for (int index = 1; index < 7; ++index) {
        idle.push_back(std::make_unique<Client>());
        ASSERT_TRUE(idle.back()->connected);
    }
    // Which of them a pass ends depends on when their workers began to wait; the server
    // ends them only until it is back at its mark, so at least one is ended.
    bool anyEnded = false;
    const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    while (!anyEnded && std::chrono::steady_clock::now() < deadline) {
        for (auto& client : idle) {
            anyEnded = anyEnded || client->EndedWithin(10);
        }
    }
    EXPECT_TRUE(anyEnded) << "no idle connection past the mark was ended while no client came";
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
    std::vector<std::unique_ptr<Client>> idle;
    idle.push_back(ConnectWhenListening());
    ASSERT_NE(idle.front(), nullptr);
    // One more than the cap, so that the server stays at it whenever the others are in.
    for (int index = 0; index < kCap; ++index) {
        idle.push_back(std::make_unique<Client>());
        ASSERT_TRUE(idle.back()->connected);
    }
    const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    while (passes == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    auto client = ConnectWhenListening();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->Send("request"));
    bool ended = false;
    ASSERT_EQ(client->ReceiveToEnd(ended), "ok");
    ASSERT_TRUE(ended) << "the server did not end its sending side";
    bool letGo = false;
    const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    while (!letGo && std::chrono::steady_clock::now() < deadline) {
        letGo = !client->Send("more");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(letGo) << "a client that kept sending held its worker past the pressure bound";
}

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
    auto client = ConnectWhenListening();
    if (client == nullptr || !client->Send("request")) {
        return std::string();
    }
    bool ended = false;
    return client->ReceiveToEnd(ended);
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

TEST(SocketServerAccept, AFailureThatDoesNotPassEndsTheAcceptingAndClosesTheListeningSocket) {
    ScriptedAccepts accepts("AE");
    GatedDelegate delegate;
    delegate.Open();
    SocketServer server(kPort, &delegate, ConnectionBounds(), 0, accepts.Actions());
    server.Start();
    EXPECT_EQ(Exchange(), "ok");
    bool refused = false;
    const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    while (!refused && std::chrono::steady_clock::now() < deadline) {
        Client late;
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
