#include "net/ConnectionThread.h"

#include <cstdlib>
#include <cstring>

#include "net/SocketServer.h"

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
// ends it.
void ServeConnection(SOCKET client, ISocketServerDelegate& delegate) {
    char buffer[kReceiveBufferSize];
    for (;;) {
        std::memset(buffer, 0, sizeof buffer);
        auto received = recv(client, buffer, kReceiveBufferSize, 0);
        if (received == 0 || received == SOCKET_ERROR) {
            return;
        }
        char* reply = nullptr;
        std::int32_t replyLength = 0;
        bool keepOpen = false;
        if (!AskDelegate(delegate, buffer, static_cast<std::int32_t>(received), reply, replyLength,
                         keepOpen)) {
            return;
        }
        bool sent = reply == nullptr || SendAll(client, reply, replyLength);
        std::free(reply);
        if (!sent || !keepOpen) {
            return;
        }
    }
}

}  // namespace

DWORD WINAPI ConnectionThread(LPVOID parameter) {
    auto* params = static_cast<ConnectionThreadParams*>(parameter);
    SOCKET client = params->clientSocket;
    ISocketServerDelegate* delegate = params->delegate;
    SocketServer* server = params->server;
    ClientSocketList::iterator registryEntry = params->registryEntry;
    delete params;

    ServeConnection(client, *delegate);

    // Out of the registry first: from then on nothing but this thread knows the socket.
    server->ReleaseConnection(registryEntry);
    static_cast<void>(shutdown(client, SD_BOTH));
    static_cast<void>(closesocket(client));
    return 0;
}
