#include "net/SocketServer.h"

#include <algorithm>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "log/Log.h"
#include "net/ConnectionThread.h"
#include "net/MutexLock.h"

namespace {

constexpr DWORD kStopPollInterval = 5;
// How often the listening thread looks for room while it waits at the cap.
constexpr DWORD kRoomPollInterval = 2;

// The listening thread's fixed lines, made once before the server runs. Logging never
// throws: a line that finds no memory is lost for the log file and the accepting goes on.
const std::string kListeningMessage = "listening for socket connections...";
const std::string kResolveFailure = "unable to resolve local address";
const std::string kSocketFailure = "unable to initialize a listening socket";
const std::string kBindFailure = "unable to bind to listening socket";
const std::string kListenFailure = "unable to listen on socket";

// Returns why bind has just failed for port, or an empty text when memory runs out for it.
std::string BindFailureReason(std::int32_t port) {
    try {
        return platform::BindFailureReason(port);
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

}  // namespace

SocketServer::SocketServer(std::int32_t listenPort, ISocketServerDelegate* serverDelegate,
                           const ConnectionBounds& bounds, std::int32_t connectionCap,
                           ListeningActions listening)
    : connectionBounds(bounds),
      listeningActions(std::move(listening)),
      pressureScan(static_cast<std::int64_t>(bounds.underPressure)),
      port(listenPort),
      delegate(serverDelegate) {
    mutex = CreateMutexA(nullptr, FALSE, nullptr);
    if (mutex == nullptr) {
        throw std::runtime_error("Unable to create the socket server's lock.");
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        static_cast<void>(CloseHandle(mutex));
        throw std::runtime_error("Unable to initialize Winsock.");
    }
    // Read once the library has started, which on POSIX raises the open-file limit.
    cap = platform::ConnectionCapacity();
    if (connectionCap > 0) {
        cap = std::min(cap, connectionCap);
    }
    pressureMark = PressureMark(cap);
}

SocketServer::~SocketServer() {
    Stop();
    WaitForListenThread();
    WaitForWorkers();
    static_cast<void>(CloseHandle(mutex));
    // Every connection is closed by now (the registry is empty), so none is cut short.
    static_cast<void>(WSACleanup());
}

void SocketServer::Start() {
    listenThreadHandle =
        CreateThread(nullptr, 0, ListenThread, this, CREATE_SUSPENDED, &listenThreadId);
    static_cast<void>(ResumeThread(listenThreadHandle));
}

DWORD WINAPI SocketServer::ListenThread(LPVOID server) {
    try {
        static_cast<SocketServer*>(server)->Listen();
    } catch (const std::bad_alloc&) {
        // Only the port's text takes memory that is not caught where it is taken, before any
        // socket exists: without it the listening thread ends, as after any other failure of
        // its start.
    }
    return 0;
}

void SocketServer::Listen() {
    SOCKET socket = OpenListeningSocket();
    if (socket == INVALID_SOCKET || !AdoptListeningSocket(socket)) {
        return;
    }
    AcceptLoop();
    CloseListeningSocket();
}

// Resolves the local address, creates the socket, binds it and lets it listen. Logs the
// failure and returns INVALID_SOCKET when any step fails.
SOCKET SocketServer::OpenListeningSocket() {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    std::ostringstream service;
    service << port;

    addrinfo* address = nullptr;
    if (getaddrinfo(nullptr, service.str().c_str(), &hints, &address) != 0) {
        Log::Instance().Error(kResolveFailure);
        return INVALID_SOCKET;
    }
    SOCKET socket = ::socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (socket == INVALID_SOCKET) {
        Log::Instance().Error(kSocketFailure);
        freeaddrinfo(address);
        return INVALID_SOCKET;
    }
    platform::PrepareListeningSocket(socket);
    if (bind(socket, address->ai_addr, static_cast<int>(address->ai_addrlen)) == SOCKET_ERROR) {
        // Read before anything else can set the system's last error.
        const std::string reason = BindFailureReason(port);
        Log::Instance().ErrorWithReason(kBindFailure, reason);
        freeaddrinfo(address);
        static_cast<void>(closesocket(socket));
        return INVALID_SOCKET;
    }
    freeaddrinfo(address);
    if (listen(socket, SOMAXCONN) == SOCKET_ERROR) {
        Log::Instance().Error(kListenFailure);
        static_cast<void>(closesocket(socket));
        return INVALID_SOCKET;
    }
    platform::PrepareBoundedAccepts(socket);
    return socket;
}

// Publishes the listening socket so that Stop can interrupt it. Returns false, having
// closed it, when Stop came first.
bool SocketServer::AdoptListeningSocket(SOCKET socket) {
    MutexLock lock(mutex);
    if (stopping) {
        static_cast<void>(closesocket(socket));
        return false;
    }
    listenSocket = socket;
    return true;
}

// Only the listening thread closes the listening socket, so that it is closed exactly
// once and no accept ever runs on a closed handle.
void SocketServer::CloseListeningSocket() {
    MutexLock lock(mutex);
    static_cast<void>(closesocket(listenSocket));
    listenSocket = INVALID_SOCKET;
}

void SocketServer::AcceptLoop() {
    AcceptBackOff backOff;
    bool announce = true;
    while (!stopping) {
        WaitForRoom();
        if (stopping) {
            return;
        }
        if (announce) {
            Log::Instance().Info(kListeningMessage);
        }
        // The same wait goes on after a slice in which no client came, or a failure that
        // passes, so neither is announced again.
        announce = false;
        LookAround();
        bool nothingCame = false;
        SOCKET client = listeningActions.accept(
            listenSocket, static_cast<DWORD>(PressureScan::kIntervalMilliseconds), nothingCame);
        if (client != INVALID_SOCKET) {
            StartWorker(client);
            backOff.Succeeded();
            announce = true;
            continue;
        }
        if (!nothingCame && !PauseAfterFailedAccept(backOff)) {
            return;
        }
    }
}

// After a failed accept: a failure that may pass (an aborted connection, descriptors or
// memory running out) must not end the accepting for good, so the thread waits a little,
// quietly, and accepts again. Returns false when the accepting is to end: the failure does
// not pass, or the stop has begun.
bool SocketServer::PauseAfterFailedAccept(AcceptBackOff& backOff) {
    if (stopping) {
        return false;
    }
    const std::optional<std::uint32_t> delay = backOff.Failed(listeningActions.mayFailurePass());
    if (!delay) {
        return false;
    }
    listeningActions.pause(static_cast<DWORD>(*delay), stopping);
    return true;
}

// At the cap, waits until a connection has ended (or the stop), looking around meanwhile:
// the clients that come wait in the listening socket's backlog. So the descriptors of the
// files served and of the log are never taken by connections.
void SocketServer::WaitForRoom() {
    while (connections.Held() >= cap && !stopping) {
        LookAround();
        Sleep(kRoomPollInterval);
    }
}

// What the listening thread looks at before each accept, which waits a scan interval at
// most, so that it looks ten times a second whether clients come or not: the pressure, with
// the lines that tell of it and the passes that end idle connections (each at most once in
// a scan interval, however often it looks), and the replies refused for their size. Below
// the mark, with nothing to tell, it costs a few atomic reads and no clock reading.
void SocketServer::LookAround() {
    MakeRoomUnderPressure();
    TellOfOversizedReplies();
}

// Returns whether the connections held have passed the pressure mark, or the delegate asks
// for room because its replies hold too much memory; tells the operator when that begins
// and when it has passed.
bool SocketServer::IsUnderPressure() {
    const Pressure pressure =
        PressureOf(connections.Held(), pressureMark, delegate->IsShortOfMemory());
    // Below the mark, with nothing told, which is nearly always, the clock is not read.
    if (pressure.Any() || pressureReport.IsTold()) {
        TellOfPressure(pressure);
    }
    return pressure.Any();
}

// Logs the line that the pressure report asks for, if any. A line that cannot be made for
// want of memory is lost; nothing else changes.
void SocketServer::TellOfPressure(const Pressure& pressure) {
    const PressureReport::Line line = pressureReport.Observe(pressure, ConnectionActivity::Now());
    if (line == PressureReport::Line::kNone) {
        return;
    }
    try {
        if (line == PressureReport::Line::kBegun) {
            Log::Instance().Error(
                PressureBegunText(pressure, connections.Held(), cap, delegate->ReplyMemory()));
        } else {
            Log::Instance().Info(
                PressurePassedText(connections.Held(), cap, delegate->ReplyMemory()));
        }
    } catch (const std::bad_alloc&) {
        // The line is lost; the pressure is dealt with all the same.
    }
}

// Under pressure, ends the connections that have held their worker without a request in
// progress for longer than the pressure bound, so that new clients, which send their
// request at once, find room. Below the mark nothing changes. Looks at most once in each
// scan interval, and only from the listening thread.
void SocketServer::MakeRoomUnderPressure() {
    if (!IsUnderPressure()) {
        return;
    }
    const std::optional<std::int64_t> before = pressureScan.IdleBefore(ConnectionActivity::Now());
    if (before) {
        static_cast<void>(connections.InterruptIdleSince(*before));
        listeningActions.passedOverRegistry();
    }
}

// Logs the line that tells of replies refused for their size, when one is due. Without any,
// which is nearly always, the clock is not read. A line that cannot be made for want of
// memory is lost, with its counts.
void SocketServer::TellOfOversizedReplies() {
    const OversizedReplyCounts taken = delegate->TakeOversizedReplies();
    if (!taken.Any() && !oversizedReport.IsHolding()) {
        return;
    }
    const std::optional<OversizedReplyCounts> told =
        oversizedReport.Observe(taken, ConnectionActivity::Now());
    if (!told) {
        return;
    }
    try {
        Log::Instance().Error(OversizedRepliesText(*told));
    } catch (const std::bad_alloc&) {
        // The line is lost; the next one counts from here.
    }
}

// Registers the connection and starts its worker. When either fails, for want of memory
// among others, only this connection is closed, unserved; the accepting goes on.
void SocketServer::StartWorker(SOCKET client) {
    ConnectionRegistry::Entry* entry = connections.Add(client);
    if (entry == nullptr) {
        static_cast<void>(closesocket(client));
        return;
    }
    auto* params = new (std::nothrow) ConnectionThreadParams;
    if (params == nullptr) {
        connections.CloseAndRemove(entry);
        return;
    }
    params->clientSocket = client;
    params->delegate = delegate;
    params->registry = &connections;
    params->registryEntry = entry;
    params->bounds = connectionBounds;
    HANDLE thread =
        CreateThread(nullptr, 0, ConnectionThread, params, CREATE_SUSPENDED, &params->threadId);
    if (thread == nullptr) {
        delete params;
        connections.CloseAndRemove(entry);
        return;
    }
    params->threadHandle = thread;
    static_cast<void>(ResumeThread(thread));
    // The worker runs detached; its own handle is not needed to wait for it.
    static_cast<void>(CloseHandle(thread));
}

// Ends the accepting, and interrupts every connection once: a shut-down socket stays so,
// and the registry refuses every connection accepted after this pass.
void SocketServer::Stop() {
    stopping = true;
    InterruptListening();
    connections.InterruptAll();
}

// Wakes the listening thread when it waits for a connection; on Windows, whose wait the
// interruption may not wake, the thread sees the stop at the end of its wait, a scan
// interval at most. The socket stays open: only the listening thread closes it.
void SocketServer::InterruptListening() {
    MutexLock lock(mutex);
    if (listenSocket != INVALID_SOCKET) {
        platform::InterruptSocket(listenSocket);
    }
}

// The listening thread may have been about to wait for a connection when it was interrupted, so
// the interruption of the listening socket is repeated until the thread has ended.
void SocketServer::WaitForListenThread() {
    if (listenThreadHandle == nullptr) {
        return;
    }
    while (WaitForSingleObject(listenThreadHandle, kStopPollInterval) == WAIT_TIMEOUT) {
        InterruptListening();
    }
    static_cast<void>(CloseHandle(listenThreadHandle));
    listenThreadHandle = nullptr;
}

// Each worker ends once its interrupted socket fails, closing it through the registry.
void SocketServer::WaitForWorkers() {
    while (!connections.IsEmpty()) {
        Sleep(kStopPollInterval);
    }
}
