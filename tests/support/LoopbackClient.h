#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Platform.h"

// Returns the address of port on the loopback address (0: a port that bind chooses).
sockaddr_in LoopbackAddress(std::uint16_t port);

// What one receive of a test client found.
enum class Receipt {
    // Bytes came.
    kBytes,
    // The server ended the connection in order: every byte it sent has come.
    kClosed,
    // The server reset the connection, or the connection failed.
    kReset,
    // Nothing came within the client's receive limit: the connection may still be open.
    kWaitPassed,
};

// Returns whether receipt says that the server ended the connection, closed or reset, as
// opposed to a wait that passed its limit. The one rule by which every test decides it.
inline bool HasEnded(Receipt receipt) {
    return receipt == Receipt::kClosed || receipt == Receipt::kReset;
}

// How a client that reads its reply slowly takes its data: a receive buffer of bufferBytes
// and segments of segmentBytes, set before it connects (testplatform::NarrowReceiving).
struct SlowReceiving {
    int bufferBytes;
    int segmentBytes;
};

// A blocking TCP client of a port on the loopback address, for tests of a server that
// listens there. It connects when made and closes when it goes. Every receive says what it
// found as a Receipt, so that whether the server ended the connection is decided in one
// place (HasEnded), the same for every test; a test that sends learns of it from SendFails.
class LoopbackClient {
  public:
    // Connects to port on the loopback address; connected says whether it did.
    explicit LoopbackClient(std::int32_t port);
    // Connects as above, then limits every receive to receiveLimitMilliseconds of waiting,
    // whether or not the connection was made.
    LoopbackClient(std::int32_t port, DWORD receiveLimitMilliseconds);
    // As above, taking its data as slowly as slow says from the start of the connection.
    LoopbackClient(std::int32_t port, DWORD receiveLimitMilliseconds, const SlowReceiving& slow);
    // Closes the connection, unless Close already did.
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // Sends bytes in one send. Returns whether the system took all of them.
    bool Send(const std::string& bytes);

    // Sends bytes in one send. Returns what the send returned: the count the system took,
    // or SOCKET_ERROR when the send failed.
    int SendOnce(const std::string& bytes);

    // Sends bytes in one send. Returns true when the send failed: the server has ended the
    // connection (a socket that receives bytes after its close answers with a reset), or
    // the connection failed. The rule by which a test that sends learns of the end.
    bool SendFails(const std::string& bytes);

    // Receives once, at most most bytes (and at most 64 KiB), waiting no longer than the
    // receive limit, and appends what came to received. Returns what the receive found.
    Receipt Receive(std::string& received, std::size_t most);

    // Limits every later receive to milliseconds of waiting, then receives once as Receive
    // does, at most 4096 bytes.
    Receipt ReceiveWithin(DWORD milliseconds, std::string& received);

    // Receives until the server ends the connection or a receive waits past the limit,
    // appending what came to received. Returns kClosed, kReset or kWaitPassed.
    Receipt ReceiveToEnd(std::string& received);

    // Returns whether the server ends the connection (closed or reset) within milliseconds,
    // as one receive finds it; what comes meanwhile is discarded. False when the wait passed
    // or bytes came. Sets the receive limit to milliseconds.
    bool EndedWithin(DWORD milliseconds);

    // Makes every later send leave at once as a segment of its own, as a client that sends
    // what is typed does, instead of waiting to be joined with the next.
    void SendEachAtOnce();

    // Limits every later receive to milliseconds of waiting.
    void SetReceiveLimit(DWORD milliseconds);

    // Ends the client's sending side: the server's receive finds the end of the data.
    void EndSending();

    // Makes a send or receive that another thread is blocked in on this client return.
    void Interrupt();

    // Closes the connection with a linger of no time, which resets it.
    void Reset();

    // Closes the connection; later calls do nothing.
    void Close();

    // Waits until the peer has acknowledged every byte sent, where the system tells
    // (platform::UnacknowledgedBytes), milliseconds at most.
    void WaitUntilAcknowledged(DWORD milliseconds);

    // Returns the port that the client connected from, 0 when it has none.
    std::uint16_t LocalPort() const;

    // Returns the server's end of the connection, a socket of this process, once the server
    // has accepted it, waiting milliseconds at most; INVALID_SOCKET where the system lets a
    // test find none (testplatform::SocketConnectedTo).
    SOCKET ServerEnd(DWORD milliseconds) const;

    // Returns the client's socket: INVALID_SOCKET once closed.
    SOCKET Handle() const { return handle; }

    bool connected = false;

  private:
    void Connect(std::int32_t port);

    SOCKET handle = INVALID_SOCKET;
};

// Connects a client to port, retrying while the server is not yet listening, for
// milliseconds at most, and limits each of its receives to milliseconds of waiting too.
// Returns the connected client, or nullptr when none connected in time.
std::unique_ptr<LoopbackClient> ConnectWhenListening(std::int32_t port, DWORD milliseconds);
