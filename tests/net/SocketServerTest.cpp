// The socket server and its workers, with a delegate of the test's own, over loopback:
// replies, the bounds on a connection that holds its worker, the reading after a reply and
// the stop. Runs inside a private network namespace, where port 80 is free.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ServerFixtures.h"
#include "net/SocketServer.h"
#include "platform/Platform.h"
#include "support/LoopbackClient.h"
#include "support/TestPlatform.h"

namespace {

// Answers every receive with "<call number>:<length>", keeps connections open when asked,
// throws for a receive that begins with "throw", and holds a receive that begins with
// "hold" until the test lets it go.
class ScriptedDelegate : public ISocketServerDelegate {
  public:
    explicit ScriptedDelegate(bool keepConnections) : keepOpen(keepConnections) {}

    bool OnDataReceived(const char* data, std::int32_t length, char*& reply,
                        std::int32_t& replyLength) override {
        if (std::string(data, static_cast<std::size_t>(length)).rfind("throw", 0) == 0) {
            throw std::bad_alloc();
        }
        if (std::string(data, static_cast<std::size_t>(length)).rfind("hold", 0) == 0) {
            Hold();
        }
        bool restIsZero = true;
        for (std::int32_t i = length; i < 4096; ++i) {
            restIsZero = restIsZero && data[i] == '\0';
        }
        std::string text;
        {
            std::lock_guard<std::mutex> guard(lock);
            lengths.push_back(length);
            restZero.push_back(restIsZero);
            text = std::to_string(lengths.size()) + ":" + std::to_string(length);
        }
        reply = static_cast<char*>(std::malloc(text.size()));
        std::memcpy(reply, text.data(), text.size());
        replyLength = static_cast<std::int32_t>(text.size());
        return keepOpen;
    }

    bool PeerMaySendMore(const char* /*data*/, std::int32_t /*length*/) noexcept override {
        return peerMaySendMore;
    }

    // What PeerMaySendMore answers; the default, true, is the base class's.
    std::atomic<bool> peerMaySendMore{true};
    std::mutex lock;
    std::vector<std::int32_t> lengths;
    std::vector<bool> restZero;

    // Waits until a receive is held, kReplyLimit at most. Returns whether one is.
    bool WaitUntilHeld() {
        std::unique_lock<std::mutex> guard(holdLock);
        return holdChanged.wait_for(guard, std::chrono::milliseconds(kReplyLimit),
                                    [this] { return held; });
    }

    // Lets the held receive go on.
    void LetGo() {
        std::lock_guard<std::mutex> guard(holdLock);
        letGo = true;
        holdChanged.notify_all();
    }

  private:
    void Hold() {
        std::unique_lock<std::mutex> guard(holdLock);
        held = true;
        holdChanged.notify_all();
        holdChanged.wait_for(guard, std::chrono::milliseconds(kReplyLimit),
                             [this] { return letGo; });
        held = false;
        letGo = false;
    }

    bool keepOpen;
    std::mutex holdLock;
    std::condition_variable holdChanged;
    bool held = false;
    bool letGo = false;
};

TEST(SocketServer, AKeptConnectionGetsOneReplyForEveryReceiveInOrder) {
    ScriptedDelegate delegate(true);
    auto server = StartServer(delegate);
    LoopbackClient client(kPort);
    ASSERT_TRUE(client.connected);
    const char* requests[] = {"a", "bb", "ccc"};
    for (const char* request : requests) {
        client.Send(request);
        std::string reply = ReceiveOnce(client);
        EXPECT_EQ(reply.substr(reply.find(':') + 1), std::to_string(std::strlen(request)));
    }
}

TEST(SocketServer, AShorterReceiveOnAKeptConnectionFindsNoByteOfTheLongerOneBefore) {
    ScriptedDelegate delegate(true);
    auto server = StartServer(delegate);
    LoopbackClient client(kPort);
    ASSERT_TRUE(client.connected);
    for (const std::string& request : {std::string(1000, 'x'), std::string("short")}) {
        client.Send(request);
        EXPECT_FALSE(ReceiveOnce(client).empty()) << request.size();
    }
    std::lock_guard<std::mutex> guard(delegate.lock);
    ASSERT_EQ(delegate.lengths.size(), 2u);
    EXPECT_EQ(delegate.lengths[1], 5);
    EXPECT_TRUE(delegate.restZero[1]) << "the earlier receive's bytes are cleared";
}

TEST(SocketServer, EachReceiveReachesTheDelegateByItselfAtMost4096Bytes) {
    ScriptedDelegate delegate(false);
    auto server = StartServer(delegate);
    struct Case {
        std::size_t sent;
        std::int32_t expectedLength;
    };
    const Case cases[] = {{10, 10}, {4096, 4096}, {5000, 4096}};
    for (const Case& c : cases) {
        LoopbackClient client(kPort);
        client.Send(std::string(c.sent, 'x'));
        EXPECT_FALSE(ReceiveOnce(client).empty()) << c.sent;
        EXPECT_EQ(ReceiveOnce(client), "") << "closed after the reply, " << c.sent;
    }
    std::lock_guard<std::mutex> guard(delegate.lock);
    // The probe that StartServer made sent nothing, so the delegate never saw it.
    ASSERT_EQ(delegate.lengths.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(delegate.lengths[i], cases[i].expectedLength);
        EXPECT_TRUE(delegate.restZero[i]) << "the buffer after the data is cleared";
    }
}

TEST(SocketServer, ADelegateThatThrowsEndsOnlyItsConnection) {
    ScriptedDelegate delegate(false);
    auto server = StartServer(delegate);
    {
        LoopbackClient failing(kPort);
        failing.Send("throw");
        EXPECT_EQ(ReceiveOnce(failing), "");
    }
    LoopbackClient next(kPort);
    next.Send("GET");
    EXPECT_EQ(ReceiveOnce(next), "1:3");
}

TEST(SocketServer, DestroyingTheServerClosesIdleConnectionsAndReturns) {
    ScriptedDelegate delegate(true);
    auto server = StartServer(delegate);
    std::vector<std::unique_ptr<LoopbackClient>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<LoopbackClient>(kPort));
        ASSERT_TRUE(idle.back()->connected);
    }
    // A connection that has ended by itself is not closed again by the stop.
    {
        LoopbackClient finished(kPort);
        finished.Send("x");
        EXPECT_EQ(ReceiveOnce(finished), "1:1");
    }
    server.reset();
    for (auto& client : idle) {
        EXPECT_EQ(ReceiveOnce(*client), "");
    }
    LoopbackClient late(kPort);
    EXPECT_FALSE(late.connected) << "nothing listens after the stop";
}

// Bounds short enough for a test, each far from the others, so that each shows alone: the
// quiet spell after a reply is far shorter than the wait for a request, and both far
// shorter than the whole reading after the reply.
constexpr ConnectionBounds kShortBounds{800, 100, 4000};
// Far beyond any bound.
constexpr auto kLongLimit = std::chrono::milliseconds(10000);
// Longer than the quiet bound, shorter than the receive bound: a pause that only the quiet
// spell after a reply ends the connection for.
constexpr auto kPastTheQuietBound = std::chrono::milliseconds(300);
// The sends after its reply of a client that pauses kPastTheQuietBound between them, by
// the one that finds the connection closed: the first is read, the server closes in the
// pause after it, the second meets the closed socket and the third fails. The whole reading
// after the reply would let more than twice as many through.
constexpr int kSendsUntilTheQuietBoundEnds = 3;
constexpr int kAnySends = 1 << 30;

// A client that holds its worker: how long it waits before it sends its request, what it
// sends, whether it keeps sending, the most sends after the reply that it may make before
// the server closes, and the reply it expects.
struct HoldingClient {
    const char* name;
    std::chrono::milliseconds pause;
    std::string request;
    bool keepsSending;
    int mostSends;
    std::string expectedReply;
};

// Plays the client until the server has closed the connection or kLongLimit has passed.
// A closed connection shows as a failed send: the server resets a connection that receives
// bytes after its close. A client that keeps sending does so from its reply on; the others
// probe at once and then every kPastTheQuietBound once the reply has ended. Returns whether
// the server closed the connection; sets what the client received, and how many sends it
// made after the reply, the failed one included.
bool ServerCloses(LoopbackClient& client, const HoldingClient& holding, std::string& received,
                  int& sends) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kLongLimit;
    std::this_thread::sleep_for(holding.pause);
    client.Send(holding.request);
    bool replyEnded = false;
    auto nextProbe = Clock::now();
    const std::string filler(1024, 'f');
    sends = 0;
    while (Clock::now() < deadline) {
        bool replied = !received.empty();
        if ((holding.keepsSending && replied) || (replyEnded && Clock::now() >= nextProbe)) {
            ++sends;
            if (client.SendFails(filler)) {
                return true;
            }
            nextProbe = Clock::now() + kPastTheQuietBound;
        }
        if (!replyEnded) {
            replyEnded = client.ReceiveWithin(20, received) == Receipt::kClosed;
        } else {
            std::this_thread::sleep_for(kPollPause);
        }
    }
    return false;
}

TEST(SocketServer, AClientThatHoldsItsWorkerIsLetGoAfterTheBound) {
    ScriptedDelegate delegate(false);
    auto server = StartServer(delegate, kShortBounds);
    const std::chrono::milliseconds none(0);
    const HoldingClient cases[] = {
        {"sends nothing", none, "", false, kAnySends, ""},
        {"pauses longer than the quiet bound before its request and after its reply",
         kPastTheQuietBound, "GET", false, kSendsUntilTheQuietBoundEnds, ":3"},
        {"never stops sending after its request", none, "GET", true, kAnySends, ":3"},
    };
    // The clients play at once, each on a connection of its own, so that the test takes
    // the longest bound rather than the sum of them.
    std::vector<std::future<std::string>> plays;
    for (const HoldingClient& holding : cases) {
        plays.push_back(std::async(std::launch::async, [&holding] {
            LoopbackClient client(kPort);
            EXPECT_TRUE(client.connected) << holding.name;
            std::string received;
            int sends = 0;
            EXPECT_TRUE(ServerCloses(client, holding, received, sends)) << holding.name;
            EXPECT_LE(sends, holding.mostSends) << holding.name;
            // The reply without the call number, which depends on the order of the calls.
            return received.substr(std::min(received.find(':'), received.size()));
        }));
    }
    for (std::size_t index = 0; index < plays.size(); ++index) {
        EXPECT_EQ(plays[index].get(), cases[index].expectedReply) << cases[index].name;
    }
}

// More bytes than the buffers of both ends of a loopback connection hold, so that they are
// taken whole only when the server reads them.
constexpr std::size_t kMoreThanTheBuffersHold = 32 * 1024 * 1024;
constexpr std::size_t kBulkPiece = 64 * 1024;

// Sends kMoreThanTheBuffersHold bytes. Returns true when the server took them all, which it
// does only by reading them, and false when a send failed: the bytes met a closed socket,
// which answers with a reset. A server that does neither, so that no piece is taken for
// kLongLimit, fails the test: only a stall counts, however slowly the machine moves.
bool ServerTakesBulk(LoopbackClient& client) {
    std::atomic<std::size_t> sent{0};
    auto sending = std::async(std::launch::async, [&client, &sent] {
        const std::string piece(kBulkPiece, 'b');
        while (sent < kMoreThanTheBuffersHold) {
            if (client.SendFails(piece)) {
                return false;
            }
            sent += piece.size();
        }
        return true;
    });
    std::size_t seen = 0;
    while (sending.wait_for(kLongLimit) != std::future_status::ready) {
        if (sent == seen) {
            ADD_FAILURE() << "the server neither read nor closed the connection";
            client.Interrupt();
            break;
        }
        seen = sent;
    }
    return sending.get();
}

TEST(SocketServer, AfterItsReplyAConnectionIsClosedAtOnceOnlyWhenThePeerSendsNothingMore) {
    // A quiet spell far longer than the bulk takes to send.
    constexpr ConnectionBounds kBounds{60000, 5000, 60000};
    struct Case {
        const char* name;
        bool peerMaySendMore;
        std::string request;
        // Sent while the delegate holds the request: bytes that wait unread on the socket
        // once the reply is sent, as header lines that came after the first receive.
        std::string later;
        bool closedAtOnce;
    };
    const Case cases[] = {
        {"sends nothing more", false, "GET", "", true},
        {"may send more", true, "GET", "", false},
        {"sends nothing more, but sent more after its first receive", false, "hold", "more", false},
    };
    ScriptedDelegate delegate(false);
    auto server = StartServer(delegate, kBounds);
    for (const Case& test : cases) {
        delegate.peerMaySendMore = test.peerMaySendMore;
        LoopbackClient client(kPort);
        ASSERT_TRUE(client.connected);
        client.Send(test.request);
        if (!test.later.empty()) {
            ASSERT_TRUE(delegate.WaitUntilHeld()) << test.name;
            client.Send(test.later);
            client.WaitUntilAcknowledged(kReplyLimit);
            delegate.LetGo();
        }
        std::string received;
        client.SetReceiveLimit(kReplyLimit);
        EXPECT_EQ(client.ReceiveToEnd(received), Receipt::kClosed)
            << "an orderly end of the reply: " << test.name;
        EXPECT_EQ(received.substr(std::min(received.find(':'), received.size())),
                  ":" + std::to_string(test.request.size()))
            << test.name;
        // The end of the reply has come, so the server has either closed the socket or
        // ended its sending side to read what still comes.
        EXPECT_EQ(!ServerTakesBulk(client), test.closedAtOnce) << test.name;
    }
}

TEST(SocketServer, ADrainWhoseClientHasClosedEndsAtOnce) {
    // One connection at a time, and bounds far beyond the test: the next client is served
    // only once the drain of the one before has ended by itself.
    constexpr ConnectionBounds kBounds{60000, 60000, 60000, 60000, 60000};
    ScriptedDelegate delegate(false);
    auto server = StartServer(delegate, kBounds, 1);
    for (int round = 0; round < 3; ++round) {
        LoopbackClient client(kPort);
        ASSERT_TRUE(client.connected) << round;
        client.Send("GET");
        EXPECT_NE(ReceiveOnce(client), "") << round;
        // The server has ended its sending side and drains: the client closes.
        EXPECT_EQ(ReceiveOnce(client), "") << round;
    }
    LoopbackClient last(kPort);
    last.Send("x");
    EXPECT_EQ(ReceiveOnce(last).substr(1), ":1") << "the drains before held the server";
}

TEST(SocketServer, DestroyingTheServerWithThousandsOfHeldConnectionsIsPrompt) {
    // Each held connection has had its reply, so that its worker waits in a receive.
    constexpr int kHeld = 3000;
    constexpr auto kStopLimit = std::chrono::seconds(10);
    // Both ends of every connection are in this process, with room for its other files.
    constexpr std::uint64_t kDescriptorsNeeded = 2 * kHeld + 100;
    if (testplatform::MostOpenDescriptors() < kDescriptorsNeeded) {
        GTEST_SKIP() << "the hard open-file limit is below the " << kDescriptorsNeeded
                     << " descriptors that " << kHeld << " connections need in one process";
    }
    ScriptedDelegate delegate(true);
    auto server = StartServer(delegate);
    std::vector<std::unique_ptr<LoopbackClient>> held;
    for (int i = 0; i < kHeld; ++i) {
        held.push_back(std::make_unique<LoopbackClient>(kPort));
        ASSERT_TRUE(held.back()->connected) << i;
        held.back()->Send("x");
        ASSERT_FALSE(ReceiveOnce(*held.back()).empty()) << i;
    }
    const auto start = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kStopLimit);
    for (auto& client : held) {
        EXPECT_EQ(ReceiveOnce(*client), "");
    }
}

}  // namespace
