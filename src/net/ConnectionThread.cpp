#include "net/ConnectionThread.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

constexpr std::int32_t kReceiveBufferSize = 4096;

using Phase = ConnectionActivity::Phase;

// Waits until the connection has bytes to receive, or has ended, without taking any, then
// marks the request in progress. The wait is a one-byte peek on this small frame, so that
// the frame that holds the receive buffer is entered only once bytes have come: a worker
// that waits on an idle connection then keeps fewer stack pages resident. Returns false
// when the wait failed or passed its bound, or when the listening thread ended the
// connection to make room.
bool WaitForRequest(SOCKET client, ConnectionActivity& activity) {
    if (!activity.Enter(Phase::kAwaitingRequest)) {
        return false;
    }
    char byte = 0;
    if (recv(client, &byte, 1, MSG_PEEK) == SOCKET_ERROR) {
        return false;
    }
    return activity.Enter(Phase::kServing);
}

// Asks the delegate for the reply to one receive. Returns false when the delegate threw,
// which ends the connection.
bool AskDelegate(ISocketServerDelegate& delegate, const char* data, std::int32_t length,
                 char*& reply, std::int32_t& replyLength, bool& keepOpen) {
    try {
        keepOpen = delegate.OnDataReceived(data, length, reply, replyLength);
        return true;
    } catch (...) {
        return false;
    }
}

// Sends all length bytes of data. Each piece of it (platform::kSendPieceBytes, or the rest)
// must be taken within bounds.send, however many sends it takes: a client that reads a few
// bytes now and then is let go as one that reads nothing. Stamps activity whenever the
// system takes bytes, at least every half pressure bound while it does, so that a send that
// crawls shows as stalled under pressure. Returns false when a send failed or a piece
// passed the bound.
bool SendAll(SOCKET client, const char* data, std::int32_t length, const ConnectionBounds& bounds,
             ConnectionActivity& activity) {
    if (!activity.Enter(Phase::kSending)) {
        return false;
    }
    // The common case: the whole reply fits the socket's buffer and takes one call.
    std::int32_t sent = platform::SendWithoutWaiting(client, data, length);
    if (sent == SOCKET_ERROR || sent == length) {
        return sent == length;
    }
    const DWORD slice = std::clamp<DWORD>(bounds.underPressure / 2, 1, bounds.send);
    if (!platform::PrepareBoundedSend(client, bounds.send, slice)) {
        return false;
    }
    std::int32_t pieceEnd = 0;
    std::int64_t deadline = 0;
    while (sent < length) {
        if (sent >= pieceEnd) {
            pieceEnd = sent + std::min(length - sent, platform::kSendPieceBytes);
            deadline = ConnectionActivity::Now() + bounds.send;
        } else if (ConnectionActivity::Now() >= deadline) {
            return false;
        }
        int count = platform::SendPiece(client, data + sent, length - sent);
        if (count == SOCKET_ERROR) {
            return false;
        }
        if (count > 0) {
            sent += count;
            activity.Stamp();
        }
    }
    return true;
}

// Reads and discards what the peer still sends into buffer, until the peer ends the
// connection, a receive fails, the peer is quiet for bounds.lingerQuiet or bounds.lingerTotal
// has passed. The sending side must be ended already. Nothing read is looked at.
void Drain(SOCKET client, char* buffer, const ConnectionBounds& bounds,
           ConnectionActivity& activity) {
    if (!activity.Enter(Phase::kDraining)) {
        return;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(bounds.lingerTotal);
    DWORD timeout = 0;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return;
        }
        // The last wait is cut to what is left, so that the whole stays within the bound.
        DWORD wait = left < bounds.lingerQuiet ? static_cast<DWORD>(left) : bounds.lingerQuiet;
        if (wait != timeout) {
            if (!platform::SetReceiveTimeout(client, wait)) {
                return;
            }
            timeout = wait;
        }
        auto received = recv(client, buffer, kReceiveBufferSize, 0);
        if (received == 0 || received == SOCKET_ERROR) {
            return;
        }
    }
}

// Receives once, asks the delegate and sends its reply; after a reply that ends the
// connection, when the peer may still send or has sent more, ends the sending side and
// drains what comes. Returns whether the connection is to receive again. Kept out of line,
// so that its frame, which holds the receive buffer, is not merged into the caller's.
PLATFORM_NOINLINE bool AnswerOneReceive(SOCKET client, ISocketServerDelegate& delegate,
                                        const ConnectionBounds& bounds,
                                        ConnectionActivity& activity) {
    char buffer[kReceiveBufferSize];
    auto received = recv(client, buffer, kReceiveBufferSize, 0);
    if (received == 0 || received == SOCKET_ERROR) {
        return false;
    }
    // A client that has reset the connection since its request reads no reply: building
    // one would read a whole file for nothing. One that has only ended its sending side
    // still gets its reply.
    if (platform::HasBeenReset(client)) {
        return false;
    }
    // The delegate sees zero bytes after the received ones, never an earlier receive's.
    std::memset(buffer + received, 0, static_cast<std::size_t>(kReceiveBufferSize - received));
    char* reply = nullptr;
    std::int32_t replyLength = 0;
    bool keepOpen = false;
    if (!AskDelegate(delegate, buffer, static_cast<std::int32_t>(received), reply, replyLength,
                     keepOpen)) {
        return false;
    }
    bool sent = reply == nullptr || SendAll(client, reply, replyLength, bounds, activity);
    if (reply != nullptr) {
        delegate.ReleaseReply(reply, replyLength);
    }
    if (!sent) {
        return false;
    }
    if (keepOpen) {
        return true;
    }
    // A peer that sends nothing more, and has sent nothing since the receive, lets the
    // worker close at once, without a wait: with no unread bytes the close is orderly.
    if (delegate.PeerMaySendMore(buffer, static_cast<std::int32_t>(received)) ||
        platform::HasUnreadBytes(client)) {
        platform::EndSending(client);
        Drain(client, buffer, bounds, activity);
    }
    return false;
}

// Serves requests on the connection until one ends it, the connection fails or a bound
// passes.
void Serve(SOCKET client, ISocketServerDelegate& delegate, const ConnectionBounds& bounds,
           ConnectionActivity& activity) {
    for (;;) {
        if (!WaitForRequest(client, activity)) {
            return;
        }
        if (!AnswerOneReceive(client, delegate, bounds, activity)) {
            return;
        }
    }
}

}  // namespace

DWORD WINAPI ConnectionThread(LPVOID parameter) {
    auto* params = static_cast<ConnectionThreadParams*>(parameter);
    const SOCKET client = params->clientSocket;
    ISocketServerDelegate* delegate = params->delegate;
    ConnectionRegistry* registry = params->registry;
    ConnectionRegistry::Entry* registryEntry = params->registryEntry;
    const ConnectionBounds bounds = params->bounds;
    delete params;

    // Without its bound a receive could hold the worker for ever, so a socket that takes
    // none is not served.
    if (platform::SetReceiveTimeout(client, bounds.receive)) {
        Serve(client, *delegate, bounds, ConnectionRegistry::ActivityOf(registryEntry));
    }
    // From here on the worker touches neither the delegate nor the registry.
    registry->CloseAndRemove(registryEntry);
    return 0;
}
