/*
 * Gives tests a blocking TCP client on the loopback address whose constructors open a socket and
 * connect it at once. A failed connection shows only in connected, not as an exception, so a test
 * checks that before it relies on the client. What a receive finds passes through Receive, which
 * turns the result of recv into a Receipt that the other receiving methods build on. They share
 * one socket handle and the receive limit last set on it. The functions that wait for something
 * poll against a steady-clock deadline with short sleeps between tries.
 */
#include "support/LoopbackClient.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/TestPlatform.h"

LoopbackClient::LoopbackClient(std::int32_t port) {
    handle = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    Connect(port);
}

LoopbackClient::LoopbackClient(std::int32_t port, DWORD receiveLimitMilliseconds)
    : LoopbackClient(port) {
    SetReceiveLimit(receiveLimitMilliseconds);
}

// Does not delegate to the plain constructor, which would connect first: the buffer and segment
// sizes have to be in place before the handshake, where TCP settles what the two ends announce to
// each other.
LoopbackClient::LoopbackClient(std::int32_t port, DWORD receiveLimitMilliseconds,
                               const SlowReceiving& slow) {
    handle = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    testplatform::NarrowReceiving(handle, slow.bufferBytes, slow.segmentBytes);
    Connect(port);
    SetReceiveLimit(receiveLimitMilliseconds);
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

LoopbackClient::~LoopbackClient() {
    Close();
}

void LoopbackClient::Connect(std::int32_t port) {
    // The cast keeps the low 16 bits, so port must lie within 0 to 65535: 70000 would become 4464.
    sockaddr_in address = LoopbackAddress(static_cast<std::uint16_t>(port));
    connected = connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool LoopbackClient::Send(const std::string& bytes) {
    // A partial send counts as a failure here, while an empty string succeeds when send returns 0.
    return SendOnce(bytes) == static_cast<int>(bytes.size());
}

int LoopbackClient::SendOnce(const std::string& bytes) {
    return static_cast<int>(send(handle, bytes.data(), static_cast<int>(bytes.size()), 0));
}

bool LoopbackClient::SendFails(const std::string& bytes) {
    return SendOnce(bytes) == SOCKET_ERROR;
}

Receipt LoopbackClient::Receive(std::string& received, std::size_t most) {
    char buffer[65536];
    // The smaller of the two sizes is taken before the cast to int, so a huge most cannot overflow
    // it. Pass a most above 0: a receive of no bytes can return 0, which would read as kClosed.
    auto count =
        static_cast<long>(recv(handle, buffer, static_cast<int>(std::min(sizeof buffer, most)), 0));
    if (count > 0) {
        received.append(buffer, static_cast<std::size_t>(count));
        return Receipt::kBytes;
    }
    if (count == 0) {
        return Receipt::kClosed;
    }
    // Read at once, before any other call of this thread can change the system's last error.
    return testplatform::ReceiveTimedOut() ? Receipt::kWaitPassed : Receipt::kReset;
}

Receipt LoopbackClient::ReceiveWithin(DWORD milliseconds, std::string& received) {
    SetReceiveLimit(milliseconds);
    return Receive(received, 4096);
}

Receipt LoopbackClient::ReceiveToEnd(std::string& received) {
    for (;;) {
        // The limit bounds each receive, not the whole loop: with a limit of 1000, a server that
        // sends a byte every 900 milliseconds keeps it running.
        const Receipt receipt = Receive(received, 65536);
        if (receipt != Receipt::kBytes) {
            return receipt;
        }
    }
}

bool LoopbackClient::EndedWithin(DWORD milliseconds) {
    std::string discarded;
    return HasEnded(ReceiveWithin(milliseconds, discarded));
}

void LoopbackClient::SendEachAtOnce() {
    int noDelay = 1;
    static_cast<void>(setsockopt(handle, IPPROTO_TCP, TCP_NODELAY,
                                 reinterpret_cast<const char*>(&noDelay), sizeof noDelay));
}

void LoopbackClient::SetReceiveLimit(DWORD milliseconds) {
    static_cast<void>(platform::SetReceiveTimeout(handle, milliseconds));
}

void LoopbackClient::EndSending() {
    platform::EndSending(handle);
}

void LoopbackClient::Interrupt() {
    platform::InterruptSocket(handle);
}

void LoopbackClient::Reset() {
    linger none{};
    none.l_onoff = 1;
    none.l_linger = 0;
    static_cast<void>(setsockopt(handle, SOL_SOCKET, SO_LINGER,
                                 reinterpret_cast<const char*>(&none), sizeof none));
    Close();
}

void LoopbackClient::Close() {
    // Clearing the handle lets the destructor run after Close or Reset without closing a second
    // time a socket number that the system may have given out again.
    if (handle != INVALID_SOCKET) {
        static_cast<void>(closesocket(handle));
        handle = INVALID_SOCKET;
    }
}

void LoopbackClient::WaitUntilAcknowledged(DWORD milliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // The caller is not told whether the bytes were acknowledged or the deadline passed.
    while (platform::UnacknowledgedBytes(handle) > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::uint16_t LoopbackClient::LocalPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

SOCKET LoopbackClient::ServerEnd(DWORD milliseconds) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Looks once before the deadline counts, so a wait of 0 milliseconds still finds a connection
    // already accepted.
    SOCKET found = testplatform::SocketConnectedTo(LocalPort());
    while (found == INVALID_SOCKET && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        found = testplatform::SocketConnectedTo(LocalPort());
    }
    return found;
}

std::unique_ptr<LoopbackClient> ConnectWhenListening(std::int32_t port, DWORD milliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // With 0 milliseconds no attempt is made. The deadline is checked only between attempts, so a
    // connect that blocks can outlast it.
    while (std::chrono::steady_clock::now() < deadline) {
        // Each attempt gets a new socket, and a client that failed to connect closes its own when
        // it goes out of scope.
        auto client = std::make_unique<LoopbackClient>(port, milliseconds);
        if (client->connected) {
            return client;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}
