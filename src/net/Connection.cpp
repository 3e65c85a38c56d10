#include "net/Connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

constexpr std::int32_t kReceiveBufferSize = 4096;

using Phase = ConnectionActivity::Phase;

}  // namespace

Connection::Connection(SOCKET connectedSocket, ISocketServerDelegate& replyDelegate,
                       const ConnectionBounds& connectionBounds,
                       ConnectionActivity& connectionActivity)
    : socket(connectedSocket),
      delegate(replyDelegate),
      bounds(connectionBounds),
      activity(connectionActivity) {}

void Connection::Serve() {
    if (!BoundWaits()) {
        return;
    }
    while (WaitForRequest() && AnswerOneReceive()) {
    }
}

// Bounds every receive and send of the connection. Without its bounds a receive or a send
// could hold the worker for ever, so a socket that does not take them is not served. Where a
// send that runs into its time-out returns what it handed over, the time-out is a slice of
// half the pressure bound, so that the progress is stamped at least that often and the
// bound on a piece is measured across sends; elsewhere it is the bound itself.
bool Connection::BoundWaits() {
    const DWORD slice = std::clamp<DWORD>(bounds.underPressure / 2, 1, bounds.send);
    const DWORD sendWait = platform::kTimedOutSendKeepsTheSocket ? slice : bounds.send;
    return platform::SetReceiveTimeout(socket, bounds.receive) &&
           platform::SetSendTimeout(socket, sendWait);
}

// Waits until the connection has bytes to receive, or has ended, without taking any. The
// wait is a one-byte peek on this small frame, so that the frame that holds the receive
// buffer is entered only once bytes have come: a worker that waits on an idle connection
// then keeps fewer stack pages resident. Sets the deadline of the whole request from the
// start of the wait. Returns false when the wait failed or passed its bound, or when the
// listening thread ended the connection to make room.
bool Connection::WaitForRequest() {
    if (!activity.Enter(Phase::kAwaitingRequest)) {
        return false;
    }
    // A request that came in pieces on a kept connection left a shorter wait behind.
    if (receiveWaitShortened) {
        if (!platform::SetReceiveTimeout(socket, bounds.receive)) {
            return false;
        }
        receiveWaitShortened = false;
    }
    requestDeadline = ConnectionActivity::Now() + bounds.receive;
    char byte = 0;
    return recv(socket, &byte, 1, MSG_PEEK) != SOCKET_ERROR;
}

// Receives one request into buffer: the first receive, and more after it while the delegate
// is not ready to answer what has come, until the buffer is full or the peer ends its
// sending. Each receive after the first waits only for what is left of the request bound
// from the start of the wait, so that a client that sends its request in pieces, however
// small, gains no time; the phase stays "awaiting request" meanwhile, so that under
// pressure such a client is ended as one that has sent nothing. Returns the count of bytes
// to answer; 0 when there are none: a receive failed or passed the bound (what came by then
// is not answered), or the peer ended its sending before it sent anything.
std::int32_t Connection::ReceiveRequest(char* buffer) {
    std::int32_t received = 0;
    for (;;) {
        auto count = recv(socket, buffer + received, kReceiveBufferSize - received, 0);
        if (count == SOCKET_ERROR) {
            return 0;
        }
        if (count == 0) {
            return received;
        }
        received += static_cast<std::int32_t>(count);
        if (received == kReceiveBufferSize || delegate.IsReadyToAnswer(buffer, received)) {
            return received;
        }
        if (!ShortenReceiveWaitToDeadline()) {
            return 0;
        }
    }
}

// Bounds the next receive to what is left of the request's deadline. Returns false when
// nothing is left, or the bound cannot be set.
bool Connection::ShortenReceiveWaitToDeadline() {
    const std::int64_t left = requestDeadline - ConnectionActivity::Now();
    if (left <= 0) {
        return false;
    }
    receiveWaitShortened = true;
    return platform::SetReceiveTimeout(socket, static_cast<DWORD>(left));
}

// Asks the delegate for the reply to one receive. Returns false when the delegate threw,
// which ends the connection.
bool Connection::AskDelegate(const char* data, std::int32_t length, char*& reply,
                             std::int32_t& replyLength, bool& keepOpen) {
    try {
        keepOpen = delegate.OnDataReceived(data, length, reply, replyLength);
        return true;
    } catch (...) {
        return false;
    }
}

// Sends all length bytes of data. Each piece of it (platform::kSendPieceBytes) must be
// taken by the peer within bounds.send, however many sends that takes: a client that reads
// a few bytes now and then is let go as one that reads nothing. What counts is what the
// peer has acknowledged, not what the system took into its own buffer: the system grows
// and shrinks that buffer as it likes (under memory pressure among others), and bytes that
// a client never reads would otherwise renew the bound. Stamps the activity whenever the
// peer takes bytes, so that under pressure a reader that keeps reading is not taken for a
// stalled one. Returns false when a send failed or a piece passed the bound.
bool Connection::SendAll(const char* data, std::int32_t length) {
    if (!activity.Enter(Phase::kSending)) {
        return false;
    }
    std::int32_t handedOver = 0;
    std::int32_t taken = 0;
    std::int32_t pieceEnd = platform::kSendPieceBytes;
    std::int64_t deadline = ConnectionActivity::Now() + bounds.send;
    for (;;) {
        int count = platform::SendPiece(socket, data + handedOver, length - handedOver);
        if (count == SOCKET_ERROR) {
            return false;
        }
        handedOver += count;
        if (handedOver == length) {
            return true;
        }
        std::int32_t peerTook = handedOver - platform::UnacknowledgedBytes(socket);
        if (peerTook > taken) {
            taken = peerTook;
            activity.Stamp();
        }
        if (taken >= pieceEnd) {
            pieceEnd = taken + platform::kSendPieceBytes;
            deadline = ConnectionActivity::Now() + bounds.send;
        } else if (ConnectionActivity::Now() >= deadline) {
            return false;
        }
    }
}

// Reads and discards what the peer still sends into buffer, until the peer ends the
// connection, a receive fails, the peer is quiet for bounds.lingerQuiet or bounds.lingerTotal
// has passed. The sending side must be ended already. Nothing read is looked at.
void Connection::Drain(char* buffer) {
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
            if (!platform::SetReceiveTimeout(socket, wait)) {
                return;
            }
            timeout = wait;
        }
        auto received = recv(socket, buffer, kReceiveBufferSize, 0);
        if (received == 0 || received == SOCKET_ERROR) {
            return;
        }
    }
}

// Receives one request, asks the delegate and sends its reply; after a reply that ends the
// connection, when the peer may still send or has sent more, ends the sending side and
// drains what comes. Returns whether the connection is to receive again. Kept out of line,
// so that its frame, which holds the receive buffer, is not merged into the caller's.
bool Connection::AnswerOneReceive() {
    char buffer[kReceiveBufferSize];
    const std::int32_t received = ReceiveRequest(buffer);
    if (received == 0) {
        return false;
    }
    // A client that has reset the connection since its request reads no reply: building
    // one would read a whole file for nothing. One that has only ended its sending side
    // still gets its reply.
    if (platform::HasBeenReset(socket) || !activity.Enter(Phase::kAnswering)) {
        return false;
    }
    // The delegate sees zero bytes after the received ones, never an earlier receive's.
    std::memset(buffer + received, 0, static_cast<std::size_t>(kReceiveBufferSize - received));
    char* reply = nullptr;
    std::int32_t replyLength = 0;
    bool keepOpen = false;
    if (!AskDelegate(buffer, received, reply, replyLength, keepOpen)) {
        return false;
    }
    bool sent = reply == nullptr || SendAll(reply, replyLength);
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
    if (delegate.PeerMaySendMore(buffer, received) || platform::HasUnreadBytes(socket)) {
        platform::EndSending(socket);
        Drain(buffer);
    }
    return false;
}
