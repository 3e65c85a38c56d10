#include "net/ConnectionThread.h"

#include <chrono>
#include <cstring>

namespace {

constexpr std::int32_t kReceiveBufferSize = 4096;

// Sends all length bytes of data, going on after a send that takes fewer. Returns false
// when a send fails.
bool SendAll(SOCKET client, const char* data, std::int32_t length) {
    std::int32_t sent = 0;
    while (sent < length) {
        auto count = send(client, data + sent, static_cast<int>(length - sent), 0);
        if (count == SOCKET_ERROR || count == 0) {
            return false;
        }
        sent += static_cast<std::int32_t>(count);
    }
    return true;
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

// Waits until the connection has bytes to receive, or has ended, without taking any.
// Returns false when the wait failed or passed its bound.
bool WaitForBytes(SOCKET client) {
    char byte = 0;
    return recv(client, &byte, 1, MSG_PEEK) != SOCKET_ERROR;
}

// Reads and discards what the peer still sends into buffer, until the peer ends the
// connection, a receive fails, the peer is quiet for bounds.lingerQuiet or bounds.lingerTotal
// has passed. The sending side must be ended already. Nothing read is looked at.
void Drain(SOCKET client, char* buffer, const ConnectionBounds& bounds) {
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
// drains what comes. Returns whether the connection is to receive again. Kept out of line
// so that the frame that holds the buffer is entered only once bytes have come: a worker
// that waits on an idle connection then keeps fewer stack pages resident.
__attribute__((noinline)) bool AnswerOneReceive(SOCKET client, ISocketServerDelegate& delegate,
                                                const ConnectionBounds& bounds) {
    char buffer[kReceiveBufferSize];
    auto received = recv(client, buffer, kReceiveBufferSize, 0);
    if (received == 0 || received == SOCKET_ERROR) {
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
    bool sent = reply == nullptr || SendAll(client, reply, replyLength);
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
        Drain(client, buffer, bounds);
    }
    return false;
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
        while (WaitForBytes(client) && AnswerOneReceive(client, *delegate, bounds)) {
        }
    }
    // From here on the worker touches neither the delegate nor the registry.
    registry->CloseAndRemove(registryEntry);
    return 0;
}
