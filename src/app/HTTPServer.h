#pragma once

#include <cstdint>
#include <memory>

#include "http/OversizedReplies.h"
#include "http/ReplyBudget.h"
#include "net/ISocketServerDelegate.h"
#include "net/SocketServer.h"

// The web server: listens on port 80 and answers every received request with a static
// file reply. Its listening thread runs from construction until destruction.
class HTTPServer : public ISocketServerDelegate {
  public:
    // Creates the socket server on port 80, with the limits of ServerServingLimits, and
    // starts it. Throws what the socket server throws when it cannot start
    // (std::runtime_error) or memory runs out.
    HTTPServer();

    // Stops and releases the socket server; returns once no worker can call this object.
    ~HTTPServer() override;

    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Builds the reply to one received chunk, as a request of its own. Keeps nothing
    // between calls and is safe for concurrent calls. Returns false: every connection
    // closes after its reply.
    bool OnDataReceived(const char* data, std::int32_t length, char*& reply,
                        std::int32_t& replyLength) override;

    // Returns true once data holds the whole request line: no bytes after it change the
    // reply, since no header field does. Does not fail.
    bool IsReadyToAnswer(const char* data, std::int32_t length) noexcept override;

    // Returns false when data is one whole request without a body: its client sends
    // nothing more before it has read the reply. Does not fail.
    bool PeerMaySendMore(const char* data, std::int32_t length) noexcept override;

    // Frees a reply block that OnDataReceived made and releases its charge from the budget
    // of reply memory. Does not fail.
    void ReleaseReply(char* reply, std::int32_t replyLength) noexcept override;

    // Returns true while the reply blocks in flight hold more than the high mark of their
    // budget. Does not fail.
    bool IsShortOfMemory() noexcept override;

    // Returns the bytes of the reply blocks in flight and their budget. Does not fail.
    ReplyMemoryUse ReplyMemory() noexcept override;

    // Returns the file replies refused since the last call because they are larger than the
    // whole budget or than the largest reply, with those limits. Does not fail.
    OversizedReplyCounts TakeOversizedReplies() noexcept override;

  private:
    // Declared before the socket server, which is constructed with them: the budget of
    // memory for reply blocks, from the memory that the process may use, and the port.
    ReplyBudget budget;
    // The replies refused for their size, counted by the workers.
    OversizedReplies oversized;
    std::int32_t port = 80;
    std::unique_ptr<SocketServer> socketServer;
};
