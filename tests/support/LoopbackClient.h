#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Platform.h"

// A blocking TCP client of a port on the loopback address, for tests of a server that
// listens there. It connects when made and closes when it goes; a test builds the reading
// that it needs on the one-call sends and receives here.
class LoopbackClient {
  public:
    // Connects to port on the loopback address; connected says whether it did.
    explicit LoopbackClient(std::int32_t port);
    // Connects as above, then limits every receive to receiveLimitMilliseconds of waiting,
    // whether or not the connection was made.
    LoopbackClient(std::int32_t port, DWORD receiveLimitMilliseconds);
    // Closes the connection, unless Close already did.
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // Sends bytes in one send. Returns whether the system took all of them.
    bool Send(const std::string& bytes);

    // Sends bytes in one send. Returns what the send returned: the count the system took,
    // or SOCKET_ERROR when the send failed.
    int SendOnce(const std::string& bytes);

    // Receives once, at most most bytes (and at most 64 KiB), waiting no longer than the
    // receive limit, and appends what came to received. Returns the count received: 0 at
    // the end of the connection, SOCKET_ERROR when the wait passed or the connection
    // failed.
    long ReceiveAppending(std::string& received, std::size_t most);

    // Makes every later send leave at once as a segment of its own, as a client that sends
    // what is typed does, instead of waiting to be joined with the next.
    void SendEachAtOnce();

    // Limits every later receive to milliseconds of waiting.
    void SetReceiveLimit(DWORD milliseconds);

    // Closes the connection; later calls do nothing.
    void Close();

    // Returns the client's socket: INVALID_SOCKET once closed.
    SOCKET Handle() const { return handle; }

    bool connected = false;

  private:
    SOCKET handle = INVALID_SOCKET;
};
