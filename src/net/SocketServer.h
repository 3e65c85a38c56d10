#pragma once

#include <atomic>
#include <cstdint>

#include "net/ConnectionThread.h"
#include "net/ISocketServerDelegate.h"
#include "platform/Platform.h"

// Listens for TCP connections on one port on all local IPv4 addresses, on a thread of its
// own, and serves each accepted connection on a worker thread of its own through the
// delegate. Owns the process's use of the socket library.
class SocketServer {
  public:
    // Starts the socket library and creates the registry's mutex. Throws std::runtime_error
    // with "Unable to initialize Winsock." when the library cannot be started. The delegate
    // is not owned and must outlive the server.
    SocketServer(std::int32_t listenPort, ISocketServerDelegate* serverDelegate);

    // Stops, waits until the listening thread and every worker have let go of the server
    // and the delegate, then releases the mutex and the socket library.
    virtual ~SocketServer();

    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    // Creates and starts the listening thread. Called once, right after construction.
    void Start();

    // Takes a finished connection out of the registry. Called by its worker, before the
    // worker closes the socket.
    void ReleaseConnection(ClientSocketList::iterator registryEntry);

  private:
    static DWORD WINAPI ListenThread(LPVOID server);
    void Listen();
    SOCKET OpenListeningSocket();
    bool AdoptListeningSocket(SOCKET socket);
    void CloseListeningSocket();
    void AcceptLoop();
    void StartWorker(SOCKET client);
    void Stop();
    bool InterruptAll();
    void WaitForListenThread();
    void WaitForWorkers();

    ClientSocketList clientSockets;
    std::int32_t port = 0;
    SOCKET listenSocket = INVALID_SOCKET;
    HANDLE mutex = nullptr;
    HANDLE listenThreadHandle = nullptr;
    DWORD listenThreadId = 0;
    ISocketServerDelegate* delegate = nullptr;
    // Set once by Stop; read by the listening thread without the mutex.
    std::atomic<bool> stopping{false};
};
