#include "support/LoopbackClient.h"

#include <algorithm>

LoopbackClient::LoopbackClient(std::int32_t port) {
    handle = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

LoopbackClient::LoopbackClient(std::int32_t port, DWORD receiveLimitMilliseconds)
    : LoopbackClient(port) {
    SetReceiveLimit(receiveLimitMilliseconds);
}

LoopbackClient::~LoopbackClient() {
    Close();
}

bool LoopbackClient::Send(const std::string& bytes) {
    return SendOnce(bytes) == static_cast<int>(bytes.size());
}

int LoopbackClient::SendOnce(const std::string& bytes) {
    return static_cast<int>(send(handle, bytes.data(), static_cast<int>(bytes.size()), 0));
}

long LoopbackClient::ReceiveAppending(std::string& received, std::size_t most) {
    char buffer[65536];
    auto count =
        static_cast<long>(recv(handle, buffer, static_cast<int>(std::min(sizeof buffer, most)), 0));
    if (count > 0) {
        received.append(buffer, static_cast<std::size_t>(count));
    }
    return count;
}

void LoopbackClient::SendEachAtOnce() {
    int noDelay = 1;
    static_cast<void>(setsockopt(handle, IPPROTO_TCP, TCP_NODELAY,
                                 reinterpret_cast<const char*>(&noDelay), sizeof noDelay));
}

void LoopbackClient::SetReceiveLimit(DWORD milliseconds) {
    static_cast<void>(platform::SetReceiveTimeout(handle, milliseconds));
}

void LoopbackClient::Close() {
    if (handle != INVALID_SOCKET) {
        static_cast<void>(closesocket(handle));
        handle = INVALID_SOCKET;
    }
}
