// The socket server and its workers, with a delegate of the test's own, over loopback.
// Runs inside a private network namespace, where port 80 is free.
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

#include "net/SocketServer.h"
#include "platform/Platform.h"
#include "support/LoopbackClient.h"
#include "support/TestPlatform.h"

namespace {

constexpr std::int32_t kPort = 80;
// The longest wait of a test client for a reply that the server sends at once: reached only
// when the server fails to answer.
constexpr DWORD kReplyLimit = 10000;

// Returns the local port of a socket, 0 when it has none.
std::uint16_t PortOf(SOCKET socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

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

// A blocking loopback client of the server's port.
class Client : public LoopbackClient {
  public:
    Client() : LoopbackClient(kPort) {}

    void Send(const std::string& bytes) { static_cast<void>(TrySend(bytes)); }

    // Returns false when the send failed.
    bool TrySend(const std::string& bytes) { return SendOnce(bytes) != SOCKET_ERROR; }

    // Receives once, waiting at most milliseconds, and appends what came to received.
    // Returns the count received: 0 at the end of the connection, SOCKET_ERROR when the
    // wait passed or the connection failed.
    long ReceiveWithin(DWORD milliseconds, std::string& received) {
        SetReceiveLimit(milliseconds);
        return ReceiveAppending(received, 4096);
    }

    // Makes a send or receive that another thread is blocked in on this client return.
    void Interrupt() { platform::InterruptSocket(Handle()); }

    // Reads what one receive gives, waiting kReplyLimit at most; empty when the server
    // closed or reset the connection. A wait that passes fails the test, and returns a text
    // that no reply is.
    std::string ReceiveOnce() {
        std::string received;
        if (ReceiveWithin(kReplyLimit, received) == SOCKET_ERROR &&
            testplatform::ReceiveTimedOut()) {
            ADD_FAILURE() << "neither a reply nor the end of the connection came in time";
            return "(nothing came)";
        }
        return received;
    }

    // Waits until the peer has acknowledged every byte sent, where the system tells
    // (platform::UnacknowledgedBytes), kReplyLimit at most: they then wait on its socket.
    void WaitUntilAcknowledged() {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyLimit);
        while (platform::UnacknowledgedBytes(Handle()) > 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Returns the local port that the client connected from.
    std::uint16_t LocalPort() const { return PortOf(Handle()); }
};

// Starts a server and waits until it accepts: a connection that gets an answer proves it.
std::unique_ptr<SocketServer> StartServer(ISocketServerDelegate& delegate,
                                          const ConnectionBounds& bounds = ConnectionBounds(),
                                          std::int32_t connectionCap = 0) {
    auto server = std::make_unique<SocketServer>(kPort, &delegate, bounds, connectionCap);
    server->Start();
    for (int attempt = 0; attempt < 500; ++attempt) {
        Client probe;
        if (probe.connected) {
            return server;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the server did not start listening";
    return server;
}

TEST(SocketServer, AKeptConnectionGetsOneReplyForEveryReceiveInOrder) {
    ScriptedDelegate delegate(true);
    auto server = StartServer(delegate);
    Client client;
    ASSERT_TRUE(client.connected);
    const char* requests[] = {"a", "bb", "ccc"};
    for (const char* request : requests) {
        client.Send(request);
        std::string reply = client.ReceiveOnce();
        EXPECT_EQ(reply.substr(reply.find(':') + 1), std::to_string(std::strlen(request)));
    }
}

TEST(SocketServer, AShorterReceiveOnAKeptConnectionFindsNoByteOfTheLongerOneBefore) {
    ScriptedDelegate delegate(true);
    auto server = StartServer(delegate);
    Client client;
    ASSERT_TRUE(client.connected);
    for (const std::string& request : {std::string(1000, 'x'), std::string("short")}) {
        client.Send(request);
        EXPECT_FALSE(client.ReceiveOnce().empty()) << request.size();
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
        Client client;
        client.Send(std::string(c.sent, 'x'));
        EXPECT_FALSE(client.ReceiveOnce().empty()) << c.sent;
        EXPECT_EQ(client.ReceiveOnce(), "") << "closed after the reply, " << c.sent;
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
        Client failing;
        failing.Send("throw");
        EXPECT_EQ(failing.ReceiveOnce(), "");
    }
    Client next;
    next.Send("GET");
    EXPECT_EQ(next.ReceiveOnce(), "1:3");
}

TEST(SocketServer, DestroyingTheServerClosesIdleConnectionsAndReturns) {
    ScriptedDelegate delegate(true);
    auto server = StartServer(delegate);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<Client>());
        ASSERT_TRUE(idle.back()->connected);
    }
    // A connection that has ended by itself is not closed again by the stop.
    {
        Client finished;
        finished.Send("x");
        EXPECT_EQ(finished.ReceiveOnce(), "1:1");
    }
    server.reset();
    for (auto& client : idle) {
        EXPECT_EQ(client->ReceiveOnce(), "");
    }
    Client late;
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
constexpr auto kPollPause = std::chrono::milliseconds(10);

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
bool ServerCloses(Client& client, const HoldingClient& holding, std::string& received, int& sends) {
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
            if (!client.TrySend(filler)) {
                return true;
            }
            nextProbe = Clock::now() + kPastTheQuietBound;
        }
        if (!replyEnded) {
            replyEnded = client.ReceiveWithin(20, received) == 0;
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
            Client client;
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
bool ServerTakesBulk(Client& client) {
    std::atomic<std::size_t> sent{0};
    auto sending = std::async(std::launch::async, [&client, &sent] {
        const std::string piece(kBulkPiece, 'b');
        while (sent < kMoreThanTheBuffersHold) {
            if (!client.TrySend(piece)) {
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
        Client client;
        ASSERT_TRUE(client.connected);
        client.Send(test.request);
        if (!test.later.empty()) {
            ASSERT_TRUE(delegate.WaitUntilHeld()) << test.name;
            client.Send(test.later);
            client.WaitUntilAcknowledged();
            delegate.LetGo();
        }
        std::string received;
        long count = 0;
        while ((count = client.ReceiveWithin(kReplyLimit, received)) > 0) {
        }
        EXPECT_EQ(count, 0) << "an orderly end of the reply: " << test.name;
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
        Client client;
        ASSERT_TRUE(client.connected) << round;
        client.Send("GET");
        EXPECT_NE(client.ReceiveOnce(), "") << round;
        // The server has ended its sending side and drains: the client closes.
        EXPECT_EQ(client.ReceiveOnce(), "") << round;
    }
    Client last;
    last.Send("x");
    EXPECT_EQ(last.ReceiveOnce().substr(1), ":1") << "the drains before held the server";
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
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < kHeld; ++i) {
        held.push_back(std::make_unique<Client>());
        ASSERT_TRUE(held.back()->connected) << i;
        held.back()->Send("x");
        ASSERT_FALSE(held.back()->ReceiveOnce().empty()) << i;
    }
    const auto start = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kStopLimit);
    for (auto& client : held) {
        EXPECT_EQ(client->ReceiveOnce(), "");
    }
}

// The send bound and the pressure on idle connections. A delegate whose replies the test
// chooses by the request: "big" gets a reply far larger than the sockets' buffers, "medium"
// one of many pieces, "small" one of four pieces, "slow" a short one built slowly (a request
// in progress), anything else a short one at once.
class OverloadDelegate : public ISocketServerDelegate {
  public:
    static constexpr std::int32_t kBigReplyBytes = 32 * 1024 * 1024;
    static constexpr std::int32_t kMediumReplyBytes = 1024 * 1024;
    static constexpr std::int32_t kSmallReplyBytes = 4 * platform::kSendPieceBytes;
    static constexpr auto kSlowBuild = std::chrono::milliseconds(1500);

    bool OnDataReceived(const char* data, std::int32_t length, char*& reply,
                        std::int32_t& replyLength) override {
        std::string request(data, static_cast<std::size_t>(length));
        if (request == "slow") {
            std::this_thread::sleep_for(kSlowBuild);
        }
        replyLength = request == "big"      ? kBigReplyBytes
                      : request == "medium" ? kMediumReplyBytes
                      : request == "small"  ? kSmallReplyBytes
                                            : 2;
        reply = static_cast<char*>(std::malloc(static_cast<std::size_t>(replyLength)));
        std::memset(reply, 'r', static_cast<std::size_t>(replyLength));
        return false;
    }

    bool PeerMaySendMore(const char* /*data*/, std::int32_t /*length*/) noexcept override {
        return false;
    }

    void ReleaseReply(char* reply, std::int32_t replyLength) noexcept override {
        std::free(reply);
        if (replyLength == kBigReplyBytes) {
            ++bigRepliesReleased;
        }
    }

    bool IsShortOfMemory() noexcept override { return shortOfMemory; }

    std::atomic<int> bigRepliesReleased{0};
    std::atomic<bool> shortOfMemory{false};
};

// A loopback client that reads its reply slowly: a small receive buffer and small
// segments, so that the server's send makes progress in small steps.
class SlowReader {
  public:
    SlowReader() {
        handle = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        testplatform::NarrowReceiving(handle, 4096, 536);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(kPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        static_cast<void>(platform::SetReceiveTimeout(handle, 100));
    }
    ~SlowReader() { static_cast<void>(closesocket(handle)); }
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;

    void Send(const std::string& bytes) {
        static_cast<void>(send(handle, bytes.data(), static_cast<int>(bytes.size()), 0));
    }

    // Receives at most count bytes, waiting 100 ms at most. Returns the count received,
    // 0 at the end of the connection, SOCKET_ERROR when nothing came or the connection
    // failed.
    long Read(int count) {
        char buffer[4096];
        return static_cast<long>(recv(handle, buffer, std::min(count, 4096), 0));
    }

    // Returns the server's end of the connection once the server has accepted it, waiting
    // kReplyLimit at most; INVALID_SOCKET where the system lets a test find none.
    SOCKET ServerEnd() const {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyLimit);
        SOCKET found = testplatform::SocketConnectedTo(PortOf(handle));
        while (found == INVALID_SOCKET && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            found = testplatform::SocketConnectedTo(PortOf(handle));
        }
        return found;
    }

    bool connected = false;

  private:
    SOCKET handle = INVALID_SOCKET;
};

// Reads the reply to its end in steps: stepBytes, then a pause, and again. Returns the count
// received. Gives up when nothing came for kReplyLimit, or the connection failed.
long ReadInSteps(SlowReader& client, long stepBytes, std::chrono::milliseconds pause) {
    long total = 0;
    auto lastByte = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(kReplyLimit);
    for (;;) {
        for (long step = 0; step < stepBytes;) {
            long count = client.Read(static_cast<int>(stepBytes - step));
            if (count == 0 || (count < 0 && !testplatform::ReceiveTimedOut())) {
                return total;
            }
            if (count < 0 && std::chrono::steady_clock::now() - lastByte > limit) {
                return total;
            }
            if (count > 0) {
                step += count;
                total += count;
                lastByte = std::chrono::steady_clock::now();
            }
        }
        std::this_thread::sleep_for(pause);
    }
}

// How long a test gives the server to end a connection that a bound should end: far past
// every bound below.
constexpr auto kEndLimit = std::chrono::seconds(10);

TEST(SocketServerSendBound, AClientThatTakesLessThanAPieceWithinTheBoundIsLetGo) {
    // The receive and reading after the reply are bounded far longer, so that only the
    // send bound can end these connections.
    ConnectionBounds bounds;
    bounds.send = 500;
    struct Case {
        const char* name;
        // Bytes read first, as fast as they come.
        long readFirst;
        // Then bytes read in each pause, and the pause: far less than a piece within the
        // bound, yet enough that the server's sends see room now and then.
        int readEachTime;
        std::chrono::milliseconds pause;
    };
    const Case cases[] = {
        {"reads nothing", 0, 0, std::chrono::milliseconds(50)},
        {"reads a little now and then", 0, 2048, std::chrono::milliseconds(50)},
        // Many pieces taken between two of the server's looks count once: the bound on the
        // next piece starts from the last of them, not one piece further.
        {"reads a quarter of its reply at once, then nothing", OverloadDelegate::kBigReplyBytes / 4,
         0, std::chrono::milliseconds(50)},
    };
    OverloadDelegate delegate;
    auto server = StartServer(delegate, bounds);
    for (const Case& test : cases) {
        const int releasedBefore = delegate.bigRepliesReleased;
        SlowReader client;
        ASSERT_TRUE(client.connected) << test.name;
        client.Send("big");
        long received = 0;
        const auto firstDeadline = std::chrono::steady_clock::now() + kEndLimit;
        while (received < test.readFirst && std::chrono::steady_clock::now() < firstDeadline) {
            long count = client.Read(4096);
            received += count > 0 ? count : 0;
        }
        ASSERT_GE(received, test.readFirst) << test.name;
        const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
        while (delegate.bigRepliesReleased == releasedBefore &&
               std::chrono::steady_clock::now() < deadline) {
            long count = test.readEachTime > 0 ? client.Read(test.readEachTime) : 0;
            received += count > 0 ? count : 0;
            std::this_thread::sleep_for(test.pause);
        }
        EXPECT_GT(delegate.bigRepliesReleased, releasedBefore) << test.name << " is let go";
        EXPECT_LT(received, OverloadDelegate::kBigReplyBytes) << test.name;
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
        Client client;
        ASSERT_TRUE(client.connected);
        client.Send("big");
        std::this_thread::sleep_for(test.pause);
        std::string received;
        while (client.ReceiveWithin(kReplyLimit, received) > 0) {
        }
        EXPECT_EQ(received.size(), static_cast<std::size_t>(OverloadDelegate::kBigReplyBytes))
            << test.name;
    }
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
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

// A server and one slow reader, whose connection the server's end holds only a small send
// buffer for, so that the server hands its reply over only as fast as the client takes it.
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
        client = std::make_unique<SlowReader>();
        ASSERT_TRUE(client->connected);
        serverEnd = client->ServerEnd();
        ASSERT_NE(serverEnd, INVALID_SOCKET) << "the server did not accept the connection";
        ASSERT_TRUE(testplatform::SetSendBuffer(serverEnd, kNarrowSendBuffer));
    }

    OverloadDelegate delegate;
    std::unique_ptr<SocketServer> server;
    std::unique_ptr<SlowReader> client;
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
              OverloadDelegate::kMediumReplyBytes);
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
        long stepBytes;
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
        Client passing;
        passing.Send("x");
        EXPECT_EQ(passing.ReceiveOnce(), "rr") << test.name;
        EXPECT_EQ(ReadInSteps(*client, test.stepBytes, test.pause), test.replyBytes) << test.name;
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

// Plays a client that holds its worker without a request in progress until the server
// ends the connection (closed or reset) or kEndLimit passes. Returns whether the server
// ended it.
bool EndedByServer(Client& client) {
    const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    std::string received;
    while (std::chrono::steady_clock::now() < deadline) {
        long count = client.ReceiveWithin(50, received);
        if (count == 0 || (count == SOCKET_ERROR && !testplatform::ReceiveTimedOut())) {
            return true;
        }
    }
    return false;
}

// Plays the clients, which hold their workers without a request in progress, until the
// server has ended wanted of them (closed or reset) or kEndLimit passes. Returns how many
// it ended.
int CountEndedByServer(std::vector<std::unique_ptr<Client>>& clients, int wanted) {
    const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    std::vector<bool> ended(clients.size(), false);
    int endedCount = 0;
    while (endedCount < wanted && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t index = 0; index < clients.size(); ++index) {
            std::string received;
            long count = ended[index] ? 1 : clients[index]->ReceiveWithin(10, received);
            if (count == 0 || (count == SOCKET_ERROR && !testplatform::ReceiveTimedOut())) {
                ended[index] = true;
                ++endedCount;
            }
        }
    }
    return endedCount;
}

// Connects count clients that send nothing. Returns those that connected.
std::vector<std::unique_ptr<Client>> ConnectIdle(int count) {
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<Client>();
        if (client->connected) {
            idle.push_back(std::move(client));
        }
    }
    return idle;
}

TEST(SocketServerPressure, PastTheMarkIdleConnectionsAreEndedAndNewClientsServed) {
    // A cap of 4 puts the mark at 3: four idle connections are past it, and at the cap.
    constexpr std::int32_t kCap = 4;
    ConnectionBounds bounds;
    bounds.underPressure = 300;
    OverloadDelegate delegate;
    auto server = StartServer(delegate, bounds, kCap);
    // The probe that StartServer made closes at once; once its worker has seen that, every
    // idle client below is held by the server, none left in the backlog.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto idle = ConnectIdle(kCap);
    ASSERT_EQ(idle.size(), static_cast<std::size_t>(kCap));
    // Waits in the backlog until the server has made room.
    Client honest;
    ASSERT_TRUE(honest.connected);
    honest.Send("x");
    std::string reply;
    while (honest.ReceiveWithin(static_cast<DWORD>(kEndLimit.count() * 1000), reply) > 0) {
    }
    EXPECT_EQ(reply, "rr");
    // The server ends idle connections only until it is back at its mark, and each one only
    // once its worker has waited past the bound: however the workers were scheduled, at
    // least as many as held it past the mark are ended.
    constexpr int kPastTheMark = kCap - kCap * 3 / 4;
    EXPECT_GE(CountEndedByServer(idle, kPastTheMark), kPastTheMark);
}

TEST(SocketServerPressure, BelowTheMarkIdleConnectionsKeepTheirBound) {
    constexpr std::int32_t kCap = 8;
    ConnectionBounds bounds;
    bounds.underPressure = 100;
    OverloadDelegate delegate;
    auto server = StartServer(delegate, bounds, kCap);
    auto idle = ConnectIdle(3);
    ASSERT_EQ(idle.size(), 3u);
    // Far past the pressure bound, with new clients coming: each finds the server below
    // its mark, so the idle connections are left alone.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Client passing;
        passing.Send("x");
        EXPECT_EQ(passing.ReceiveOnce(), "rr");
    }
    for (auto& client : idle) {
        client->Send("x");
        EXPECT_EQ(client->ReceiveOnce(), "rr") << "an idle connection was served late";
    }
}

TEST(SocketServerPressure,
     WhenMemoryIsShortIdleAndStalledConnectionsEndButRequestsInProgressDoNot) {
    ConnectionBounds bounds;
    bounds.underPressure = 300;
    OverloadDelegate delegate;
    auto server = StartServer(delegate, bounds);
    Client idle;
    Client stalled;
    Client inProgress;
    ASSERT_TRUE(idle.connected && stalled.connected && inProgress.connected);
    stalled.Send("big");
    inProgress.Send("slow");
    delegate.shortOfMemory = true;
    // A new client after the pressure bound lets the server look for room.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    Client next;
    next.Send("x");
    EXPECT_EQ(next.ReceiveOnce(), "rr");
    EXPECT_TRUE(EndedByServer(idle)) << "waiting for its request";
    EXPECT_EQ(inProgress.ReceiveOnce(), "rr") << "a request in progress is served";
    // The stalled send gives its reply block back once it is ended.
    const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    while (delegate.bigRepliesReleased == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPollPause);
    }
    EXPECT_EQ(delegate.bigRepliesReleased, 1) << "stalled in its send";
}

}  // namespace
