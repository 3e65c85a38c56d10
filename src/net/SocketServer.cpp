#include "net/SocketServer.h"

#include <algorithm>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include "log/Log.h"

namespace {

constexpr DWORD kFirstAcceptRetryDelay = 5;
constexpr DWORD kLongestAcceptRetryDelay = 1000;
constexpr DWORD kStopPollInterval = 5;

void CloseConnection(SOCKET socket) {
    static_cast<void>(shutdown(socket, SD_BOTH));
    static_cast<void>(closesocket(socket));
}

// Holds the registry's mutex for the life of the object.
class MutexLock {
  public:
    explicit MutexLock(HANDLE heldMutex) : mutex(heldMutex) {
        static_cast<void>(WaitForSingleObject(mutex, INFINITE));
    }
    ~MutexLock() { static_cast<void>(ReleaseMutex(mutex)); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    HANDLE mutex;
};

}  // namespace

SocketServer::SocketServer(std::int32_t listenPort, ISocketServerDelegate* serverDelegate)
    : delegate(serverDelegate) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        throw std::runtime_error("Unable to initialize Winsock.");
    }
    port = listenPort;
    listenSocket = INVALID_SOCKET;
    mutex = CreateMutexA(nullptr, FALSE, nullptr);
}

SocketServer::~SocketServer() {
    Stop();
    WaitForListenThread();
    WaitForWorkers();
    static_cast<void>(CloseHandle(mutex));
    static_cast<void>(WSACleanup());
}

void SocketServer::Start() {
    listenThreadHandle =
        CreateThread(nullptr, 0, ListenThread, this, CREATE_SUSPENDED, &listenThreadId);
    static_cast<void>(ResumeThread(listenThreadHandle));
}

void SocketServer::ReleaseConnection(ClientSocketList::iterator registryEntry) {
    // The entry leaves the registry under the lock and is released after it, so that the
    // lock is held for a few pointer moves only.
    ClientSocketList finished;
    MutexLock lock(mutex);
    finished.splice(finished.end(), clientSockets, registryEntry);
}

DWORD WINAPI SocketServer::ListenThread(LPVOID server) {
    static_cast<SocketServer*>(server)->Listen();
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
        Log::Instance().Error("unable to resolve local address");
        return INVALID_SOCKET;
    }
    SOCKET socket = ::socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (socket == INVALID_SOCKET) {
        Log::Instance().Error("unable to initialize a listening socket");
        freeaddrinfo(address);
        return INVALID_SOCKET;
    }
    platform::PrepareListeningSocket(socket);
    if (bind(socket, address->ai_addr, static_cast<int>(address->ai_addrlen)) == SOCKET_ERROR) {
        Log::Instance().Error("unable to bind to listening socket");
        freeaddrinfo(address);
        static_cast<void>(closesocket(socket));
        return INVALID_SOCKET;
    }
    freeaddrinfo(address);
    if (listen(socket, SOMAXCONN) == SOCKET_ERROR) {
        Log::Instance().Error("unable to listen on socket");
        static_cast<void>(closesocket(socket));
        return INVALID_SOCKET;
    }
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
    DWORD retryDelay = kFirstAcceptRetryDelay;
    bool announce = true;
    while (!stopping) {
        if (announce) {
            Log::Instance().Info("listening for socket connections...");
        }
        SOCKET client = accept(listenSocket, nullptr, nullptr);
        if (client != INVALID_SOCKET) {
            StartWorker(client);
            retryDelay = kFirstAcceptRetryDelay;
            announce = true;
            continue;
        }
        // A failure that may pass (an aborted connection, descriptors or memory running out)
        // must not end the accepting for good: wait a little and accept again, quietly.
        if (stopping || !platform::IsPassingAcceptFailure()) {
            return;
        }
        for (DWORD waited = 0; waited < retryDelay && !stopping; waited += kStopPollInterval) {
            Sleep(kStopPollInterval);
        }
        retryDelay = std::min(retryDelay * 2, kLongestAcceptRetryDelay);
        announce = false;
    }
}

void SocketServer::StartWorker(SOCKET client) {
    auto* params = new (std::nothrow) ConnectionThreadParams;
    if (params == nullptr) {
        CloseConnection(client);
        return;
    }
    params->clientSocket = client;
    params->delegate = delegate;
    params->server = this;
    // The entry is allocated before the lock is taken and joins the registry under it.
    ClientSocketList entry(1, client);
    params->registryEntry = entry.begin();
    {
        MutexLock lock(mutex);
        clientSockets.splice(clientSockets.end(), entry);
    }
    HANDLE thread =
        CreateThread(nullptr, 0, ConnectionThread, params, CREATE_SUSPENDED, &params->threadId);
    if (thread == nullptr) {
        ReleaseConnection(params->registryEntry);
        delete params;
        CloseConnection(client);
        return;
    }
    params->threadHandle = thread;
    static_cast<void>(ResumeThread(thread));
    // The worker runs detached; its own handle is not needed to wait for it.
    static_cast<void>(CloseHandle(thread));
}

void SocketServer::Stop() {
    stopping = true;
    static_cast<void>(InterruptAll());
}

// Wakes the listening thread and every worker that is blocked on its socket. The sockets
// stay open: each is closed by the thread that uses it. Returns whether any connection is
// still registered.
bool SocketServer::InterruptAll() {
    MutexLock lock(mutex);
    if (listenSocket != INVALID_SOCKET) {
        platform::InterruptSocket(listenSocket);
    }
    for (SOCKET client : clientSockets) {
        platform::InterruptSocket(client);
    }
    return !clientSockets.empty();
}

// A thread may have been about to block when it was interrupted, so the interruption is
// repeated until it has ended.
void SocketServer::WaitForListenThread() {
    if (listenThreadHandle == nullptr) {
        return;
    }
    while (WaitForSingleObject(listenThreadHandle, kStopPollInterval) == WAIT_TIMEOUT) {
        static_cast<void>(InterruptAll());
    }
    static_cast<void>(CloseHandle(listenThreadHandle));
    listenThreadHandle = nullptr;
}

void SocketServer::WaitForWorkers() {
    while (InterruptAll()) {
        Sleep(kStopPollInterval);
    }
}
