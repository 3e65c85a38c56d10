// What the tests of the socket server over loopback share: its port, the limit of a wait
// for what the server does at once, a start that waits until the server listens, the read
// of one reply, and the delegates that more than one suite serves with. The tests run
// inside a private network namespace, where port 80 is free.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/SocketServer.h"
#include "platform/Platform.h"
#include "support/LoopbackClient.h"

inline constexpr std::int32_t kPort = 80;

// The longest wait of a test for what the server does at once (a reply, the end of a
// connection, an event): reached only when the server fails to do it.
inline constexpr DWORD kReplyLimit = 10000;

// How long a test gives the server to end a connection that a bound should end: far past
// every bound that the tests set.
inline constexpr auto kEndLimit = std::chrono::seconds(10);

// The pause of a test that looks again and again for what the server does.
inline constexpr auto kPollPause = std::chrono::milliseconds(10);

// A client that reads its reply slowly: a small receive buffer and small segments, so that
// the server's send makes progress in small steps. Each of its receives waits
// kSlowReaderWait at most.
inline constexpr SlowReceiving kSlowReader{4096, 536};
inline constexpr DWORD kSlowReaderWait = 100;

// Starts a server on kPort and waits until it accepts: a connection that it accepts proves
// it. That probe connection closes at once, sending nothing.
std::unique_ptr<SocketServer> StartServer(ISocketServerDelegate& delegate,
                                          const ConnectionBounds& bounds = ConnectionBounds(),
                                          std::int32_t connectionCap = 0);

// Reads what one receive gives, waiting kReplyLimit at most; empty when the server ended
// the connection (closed or reset). A wait that passes fails the test, and returns a text
// that no reply is.
std::string ReceiveOnce(LoopbackClient& client);

// Receives once, at most most bytes, and returns how many came: 0 when none did, the
// connection ended or the wait passed.
std::size_t TakeBytes(LoopbackClient& client, std::size_t most);

// A delegate whose replies the test chooses by the request: "big" gets a reply far larger
// than the sockets' buffers, "medium" one of many pieces, "small" one of four pieces, "slow"
// a short one built slowly (a request in progress), anything else "rr" at once. Ends every
// connection after its reply, with nothing more to read.
class OverloadDelegate : public ISocketServerDelegate {
  public:
    static constexpr std::int32_t kBigReplyBytes = 32 * 1024 * 1024;
    static constexpr std::int32_t kMediumReplyBytes = 1024 * 1024;
    static constexpr std::int32_t kSmallReplyBytes = 4 * platform::kSendPieceBytes;
    static constexpr auto kSlowBuild = std::chrono::milliseconds(1500);

    bool OnDataReceived(const char* data, std::int32_t length, char*& reply,
                        std::int32_t& replyLength) override;
    bool PeerMaySendMore(const char* data, std::int32_t length) noexcept override;
    void ReleaseReply(char* reply, std::int32_t replyLength) noexcept override;
    bool IsShortOfMemory() noexcept override { return shortOfMemory; }

    std::atomic<int> bigRepliesReleased{0};
    std::atomic<bool> shortOfMemory{false};
};

// Answers "ok" to every request, and holds each request in the delegate while the test
// holds the gate, counting the requests inside at once.
class GatedDelegate : public ISocketServerDelegate {
  public:
    bool OnDataReceived(const char* data, std::int32_t length, char*& reply,
                        std::int32_t& replyLength) override;
    bool PeerMaySendMore(const char* data, std::int32_t length) noexcept override;
    bool IsShortOfMemory() noexcept override { return shortOfMemory; }

    // Waits until count requests are inside at once, kReplyLimit at most. Returns whether
    // they were.
    bool WaitUntilInside(int count);

    // Lets one request out of the delegate.
    void ReleaseOne();

    // Lets every request through from now on.
    void Open();

    int MostInside();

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
