#include "net/ConnectionThread.h"

#include <chrono>
#include <cstdlib>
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

// Receives, asks the delegate and sends its reply until the delegate or the connection
// ends it. Returns true when the delegate ended it after a reply that was sent whole, so
// that the connection is to end in order; false when the connection failed or its peer
// ended it.
bool ServeConnection(SOCKET client, ISocketServerDelegate& delegate) {
    char buffer[kReceiveBufferSize];
    for (;;) {
        std::memset(buffer, 0, sizeof buffer);
        auto received = recv(client, buffer, kReceiveBufferSize, 0);
        if (received == 0 || received == SOCKET_ERROR) {
            return false;
        }
        char* reply = nullptr;
        std::int32_t replyLength = 0;
        bool keepOpen = false;
        if (!AskDelegate(delegate, buffer, static_cast<std::int32_t>(received), reply, replyLength,
                         keepOpen)) {
            return false;
        }
        bool sent = reply == nullptr || SendAll(client, reply, replyLength);
        std::free(reply);
        if (!sent) {
            return false;
        }
        if (!keepOpen) {
            return true;
        }
    }
}

// Ends the sending side, then reads and discards what the peer still sends, until the peer
// ends the connection, a receive fails, the peer is quiet for bounds.lingerQuiet or
// bounds.lingerTotal has passed. Nothing read is looked at.
void Linger(SOCKET client, const ConnectionBounds& bounds) {
    using Clock = std::chrono::steady_clock;
    platform::EndSending(client);
    const auto deadline = Clock::now() + std::chrono::milliseconds(bounds.lingerTotal);
    DWORD timeout = 0;
    char discarded[kReceiveBufferSize];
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
        auto received = recv(client, discarded, kReceiveBufferSize, 0);
        if (received == 0 || received == SOCKET_ERROR) {
            return;
        }
    }
}

}  // namespace

DWORD WINAPI ConnectionThread(LPVOID parameter) {
    auto* params = static_cast<ConnectionThreadParams*>(parameter);
    SOCKET client = params->clientSocket;
    ISocketServerDelegate* delegate = params->delegate;
    ConnectionRegistry* registry = params->registry;
    ConnectionRegistry::Entry* registryEntry = params->registryEntry;
    const ConnectionBounds bounds = params->bounds;
    delete params;

    // Without its bound a receive could hold the worker for ever, so a socket that takes
    // none is not served.
    if (platform::SetReceiveTimeout(client, bounds.receive) && ServeConnection(client, *delegate)) {
        Linger(client, bounds);
    }
    // From here on the worker touches neither the delegate nor the registry.
    registry->CloseAndRemove(registryEntry);
    return 0;
}
