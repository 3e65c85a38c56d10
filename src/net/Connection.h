#pragma once

#include <cstdint>

#include "net/ConnectionActivity.h"
#include "net/ConnectionBounds.h"
#include "net/ISocketServerDelegate.h"
#include "platform/Platform.h"

// One accepted connection as its worker serves it: the socket, the delegate that builds its
// replies, the bounds on how long each step may hold the worker, and the activity that the
// listening thread reads under pressure. Each step of serving is a method. It neither owns
// nor closes the socket: the worker closes it through the registry afterwards.
class Connection {
  public:
    // Takes the connected socket and what serves it; delegate and activity must outlive the
    // connection.
    Connection(SOCKET socket, ISocketServerDelegate& delegate, const ConnectionBounds& bounds,
               ConnectionActivity& activity);

    // Serves requests until one ends the connection, the connection fails, a bound passes or
    // the listening thread claims the connection; after a reply that ends it, ends it in
    // order. Never throws.
    void Serve();

  private:
    bool BoundWaits();
    bool WaitForRequest();
    PLATFORM_NOINLINE bool AnswerOneReceive();
    std::int32_t ReceiveRequest(char* buffer);
    bool ShortenReceiveWaitToDeadline();
    bool AskDelegate(const char* data, std::int32_t length, char*& reply, std::int32_t& replyLength,
                     bool& keepOpen);
    bool SendAll(const char* data, std::int32_t length);
    void Drain(char* buffer);

    SOCKET socket;
    ISocketServerDelegate& delegate;
    const ConnectionBounds bounds;
    ConnectionActivity& activity;
    // When the request being received must have come whole (a ConnectionActivity::Now()
    // value), and whether a receive waits less than bounds.receive for it.
    std::int64_t requestDeadline = 0;
    bool receiveWaitShortened = false;
};
