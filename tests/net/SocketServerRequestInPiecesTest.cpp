// A request that reaches the socket server in pieces: the worker gathers them until its
// delegate is ready to answer, within the bound on the whole request. Over loopback, inside
// a private network namespace, where port 80 is free.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServerFixtures.h"
#include "net/SocketServer.h"
#include "platform/Platform.h"
#include "support/LoopbackClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a test client pauses between two pieces of its request: far longer than the
// loopback takes to deliver a piece, so that each reaches the server by itself.
constexpr milliseconds kPieceGap(50);

// Ready to answer once a line feed has come; answers "got:" and every byte it was given (or,
// past 64 bytes, their count), and ends the connection, or keeps it open when made to.
class LineDelegate : public ISocketServerDelegate {
  public:
    explicit LineDelegate(bool keepConnections = false) : keepOpen(keepConnections) {}

    bool OnDataReceived(const char* data, std::int32_t length, char*& reply,
                        std::int32_t& replyLength) override {
        const std::string text =
            "got:" + (length > 64 ? std::to_string(length) + " bytes"
                                  : std::string(data, static_cast<std::size_t>(length)));
        reply = static_cast<char*>(std::malloc(text.size()));
        std::memcpy(reply, text.data(), text.size());
        replyLength = static_cast<std::int32_t>(text.size());
        return keepOpen;
    }

    bool IsReadyToAnswer(const char* data, std::int32_t length) noexcept override {
        return std::memchr(data, '\n', static_cast<std::size_t>(length)) != nullptr;
    }

  private:
    const bool keepOpen;
};

// Reads until the server ends the connection. Returns what came, or "(nothing came)" when
// neither a reply nor the end came within kReplyLimit.
std::string ReadToEnd(LoopbackClient& client) {
    client.SetReceiveLimit(kReplyLimit);
    std::string received;
    return client.ReceiveToEnd(received) == Receipt::kWaitPassed ? "(nothing came)" : received;
}

// Sends each piece by itself, kPieceGap apart; a client that sends small pieces asks for
// them to leave at once.
void SendInPieces(LoopbackClient& client, const std::vector<std::string>& pieces) {
    client.SendEachAtOnce();
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        if (index > 0) {
            std::this_thread::sleep_for(kPieceGap);
        }
        EXPECT_TRUE(client.Send(pieces[index])) << pieces[index];
    }
}

TEST(SocketServerRequestInPieces, ThePiecesReachTheDelegateInOneCallOnceItIsReady) {
    LineDelegate delegate;
    auto server = StartServer(delegate, ConnectionBounds());
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool endsSending;
        std::string reply;
    };
    const Case cases[] = {
        {"whole", {"GET /a\n"}, false, "got:GET /a\n"},
        {"in two", {"G", "ET /a\n"}, false, "got:GET /a\n"},
        {"a byte at a time", {"a", "b", "c", "\n", "rest"}, false, "got:abc\n"},
        {"the line end in the first piece", {"ab\ncd", "ef"}, false, "got:ab\ncd"},
        {"pieces, then the end of the sending", {"G", "ET"}, true, "got:GET"},
        {"more than one receive holds",
         {std::string(3000, 'x'), std::string(3000, 'y')},
         false,
         "got:4096 bytes"},
    };
    for (const Case& c : cases) {
        LoopbackClient client(kPort);
        ASSERT_TRUE(client.connected) << c.name;
        SendInPieces(client, c.pieces);
        if (c.endsSending) {
            platform::EndSending(client.Handle());
        }
        EXPECT_EQ(ReadToEnd(client), c.reply) << c.name;
    }
}

// A client that trickles its request a byte every kTrickleGap and never ends the line, for
// at most kTrickleFor, on a thread of its own. Returns what it received, and sets ended when
// the server ended the connection while the client was still sending.
struct Trickler {
    static constexpr milliseconds kTrickleGap{100};
    static constexpr milliseconds kTrickleFor{6000};

    explicit Trickler(std::int32_t port) : client(port) {}

    void Play() {
        client.SendEachAtOnce();
        client.SetReceiveLimit(static_cast<DWORD>(kTrickleGap.count()));
        const auto start = Clock::now();
        while (Clock::now() - start < kTrickleFor) {
            if (client.SendFails("x")) {
                break;
            }
            if (HasEnded(client.Receive(received, 4096))) {
                break;
            }
        }
        lasted = Clock::now() - start;
        ended = lasted < kTrickleFor;
    }

    LoopbackClient client;
    std::string received;
    Clock::duration lasted{};
    bool ended = false;
};

TEST(SocketServerRequestInPieces, ARequestThatTricklesInIsEndedUnansweredAtTheRequestBound) {
    LineDelegate delegate;
    ConnectionBounds bounds;
    bounds.receive = 800;
    auto server = StartServer(delegate, bounds);
    Trickler trickler(kPort);
    ASSERT_TRUE(trickler.client.connected);
    trickler.Play();
    // Each byte came well within the bound; the bound is on the whole request.
    EXPECT_TRUE(trickler.ended) << "the pieces renewed the bound";
    EXPECT_GE(trickler.lasted, milliseconds(bounds.receive) - milliseconds(50));
    EXPECT_EQ(trickler.received, "");
}

TEST(SocketServerRequestInPieces, APieceJustBeforeTheRequestBoundLeavesOnlyTheRestOfIt) {
    struct Case {
        const char* name;
        DWORD bound;
        // The first piece, "G", comes this long after the connection; the rest this long
        // after it, when the connection must have ended unanswered at the bound.
        milliseconds firstAfter;
        milliseconds restAfter;
        std::string rest;
        // The end has come by then.
        milliseconds endedBefore;
    };
    const Case cases[] = {
        // A wait renewed by the last piece would end only a whole bound after it, at 2.8 s.
        {"the last piece just before the bound", 1500, milliseconds(0), milliseconds(1300), "ET",
         milliseconds(2300)},
        // The bound runs from the start of the wait, not from the first byte: one counted from
        // the first byte would end only at 3.5 s, and answer the line that ends at 2.75 s.
        {"the first piece late in the bound", 2000, milliseconds(1500), milliseconds(1250), "ET\n",
         milliseconds(3300)},
    };
    for (const Case& c : cases) {
        LineDelegate delegate;
        ConnectionBounds bounds;
        bounds.receive = c.bound;
        auto server = StartServer(delegate, bounds);
        LoopbackClient client(kPort);
        ASSERT_TRUE(client.connected) << c.name;
        const auto start = Clock::now();
        client.SendEachAtOnce();
        std::this_thread::sleep_for(c.firstAfter);
        ASSERT_TRUE(client.Send("G")) << c.name;
        std::this_thread::sleep_for(c.restAfter);
        // The rest may meet a connection that the server has ended already.
        static_cast<void>(client.Send(c.rest));
        EXPECT_EQ(ReadToEnd(client), "") << c.name;
        EXPECT_LT(Clock::now() - start, c.endedBefore) << c.name;
    }
}

TEST(SocketServerRequestInPieces, OnAKeptConnectionTheNextRequestIsWaitedForTheWholeBound) {
    // The request's last piece but one comes 2 s into its bound of 4 s, which leaves the
    // receive of its line end 2 s. The next request comes 3 s after the reply: within the
    // bound, past what the pieces left of it, and past the quiet spell after a reply.
    LineDelegate delegate(true);
    ConnectionBounds bounds;
    bounds.receive = 4000;
    bounds.lingerQuiet = 1000;
    auto server = StartServer(delegate, bounds);
    LoopbackClient client(kPort);
    ASSERT_TRUE(client.connected);
    client.SendEachAtOnce();
    ASSERT_TRUE(client.Send("GET"));
    std::this_thread::sleep_for(milliseconds(2000));
    ASSERT_TRUE(client.Send(" /a"));
    std::this_thread::sleep_for(kPieceGap);
    ASSERT_TRUE(client.Send("\n"));
    EXPECT_EQ(ReceiveOnce(client), "got:GET /a\n");
    std::this_thread::sleep_for(milliseconds(3000));
    static_cast<void>(client.Send("GET /b\n"));
    EXPECT_EQ(ReceiveOnce(client), "got:GET /b\n") << "the next request was not waited for";
}

TEST(SocketServerRequestInPieces, UnderPressureATricklerIsEndedAsAClientThatSendsNothing) {
    // A cap of 4 puts the mark at 3: four tricklers are past it.
    constexpr std::int32_t kCap = 4;
    LineDelegate delegate;
    ConnectionBounds bounds;
    bounds.underPressure = 300;
    auto server = StartServer(delegate, bounds, kCap);
    // The probe that StartServer made has closed by now.
    std::this_thread::sleep_for(milliseconds(200));
    std::vector<std::unique_ptr<Trickler>> tricklers;
    std::vector<std::thread> plays;
    for (int index = 0; index < kCap; ++index) {
        tricklers.push_back(std::make_unique<Trickler>(kPort));
        ASSERT_TRUE(tricklers.back()->client.connected);
    }
    for (auto& trickler : tricklers) {
        plays.emplace_back([&trickler] { trickler->Play(); });
    }
    for (std::thread& play : plays) {
        play.join();
    }
    int ended = 0;
    for (const auto& trickler : tricklers) {
        ended += trickler->ended ? 1 : 0;
        EXPECT_EQ(trickler->received, "") << "a request line that never ended was answered";
    }
    // Past the mark by one: at least that one is ended, however the workers were scheduled.
    EXPECT_GE(ended, 1) << "the pieces kept the tricklers from counting as idle";
}

}  // namespace
