#pragma once

#include <atomic>
#include <cstdint>

#include "net/AcceptBackOff.h"
#include "net/ConnectionBounds.h"
#include "net/ConnectionRegistry.h"
#include "net/ISocketServerDelegate.h"
#include "net/ListeningActions.h"
#include "net/OversizedReport.h"
#include "net/Pressure.h"
#include "net/PressureReport.h"
#include "net/PressureScan.h"
#include "platform/Platform.h"

// Listens for TCP connections on one port on all local IPv4 addresses, on a thread of its
// own, and serves each accepted connection on a worker thread of its own through the
// delegate. Owns the process's use of the socket library.
//
// It holds at most its cap of connections at once; past three quarters of the cap, or while
// the delegate is short of reply memory, it is under pressure and ends the connections that
// hold a worker without a request in progress for longer than the pressure bound. The
// listening thread, the only one of the server's threads that logs, logs one Info line
// each time it begins to wait for a connection (at its start, and after each connection it
// has accepted), and tells the operator when pressure begins and when it has passed
// (see PressureReport), and of the replies that the delegate refused for their size (see
// OversizedReport). It looks at both before each accept and, while no client comes, ten
// times a second.
class SocketServer {
  public:
    // Starts the socket library and creates the locks. Throws std::runtime_error with
    // "Unable to initialize Winsock." when the library cannot be started, and with a message
    // that names the server's lock or the connection registry when a lock cannot be created.
    // The delegate is not owned and must outlive the server. bounds limits how long each
    // connection may hold its worker. connectionCap, when 1 or more, holds the connections
    // below what the process can hold (platform::ConnectionCapacity) further still.
    // listening takes the connections; a test puts stand-ins there.
    SocketServer(std::int32_t listenPort, ISocketServerDelegate* serverDelegate,
                 const ConnectionBounds& bounds = ConnectionBounds(),
                 std::int32_t connectionCap = 0, ListeningActions listening = ListeningActions());

    // Stops, waits until the listening thread and every worker have let go of the server
    // and the delegate and every connection is closed, then releases the lock and the
    // socket library.
    virtual ~SocketServer();

    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    // Creates and starts the listening thread. Called once, right after construction. A
    // listening socket that cannot be made (the address resolved, the socket created, bound
    // or set to listen) throws nothing: its Error line is logged (for a bind, followed by one
    // that says why), the listening thread ends and no connection is served, while the
    // server object stays usable and stops as usual.
    void Start();

  private:
    static DWORD WINAPI ListenThread(LPVOID server);
    void Listen();
    SOCKET OpenListeningSocket();
    bool AdoptListeningSocket(SOCKET socket);
    void CloseListeningSocket();
    void AcceptLoop();
    void WaitForRoom();
    bool PauseAfterFailedAccept(AcceptBackOff& backOff);
    void LookAround();
    bool IsUnderPressure();
    void TellOfPressure(const Pressure& pressure);
    void MakeRoomUnderPressure();
    void TellOfOversizedReplies();
    void StartWorker(SOCKET client);
    void Stop();
    void InterruptListening();
    void WaitForListenThread();
    void WaitForWorkers();

    // Declared first, so that its lock exists before the socket library is started.
    ConnectionRegistry connections;
    ConnectionBounds connectionBounds;
    ListeningActions listeningActions;
    // The most connections held at once, and the count past which the server is under
    // pressure.
    std::int32_t cap = 1;
    std::int32_t pressureMark = 0;
    // Used by the listening thread only.
    PressureScan pressureScan;
    PressureReport pressureReport;
    OversizedReport oversizedReport;
    std::int32_t port = 0;
    SOCKET listenSocket = INVALID_SOCKET;
    // Guards listenSocket and the stop's hand-over with the listening thread.
    HANDLE mutex = nullptr;
    HANDLE listenThreadHandle = nullptr;
    DWORD listenThreadId = 0;
    ISocketServerDelegate* delegate = nullptr;
    // Set once by Stop; read by the listening thread without the mutex.
    std::atomic<bool> stopping{false};
};
