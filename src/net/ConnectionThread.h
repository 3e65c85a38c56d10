#pragma once

#include <cstdint>
#include <list>

#include "net/ISocketServerDelegate.h"
#include "platform/Platform.h"

class SocketServer;

// The registry of open connections: the accepted sockets, in the order of acceptance.
using ClientSocketList = std::list<SOCKET>;

// The start record of one worker, allocated with new by the listening thread and released
// by the worker as its first step.
struct ConnectionThreadParams {
    SOCKET clientSocket = INVALID_SOCKET;
    HANDLE threadHandle = nullptr;
    DWORD threadId = 0;
    ISocketServerDelegate* delegate = nullptr;
    // The server that registered the connection, and the connection's entry in its
    // registry. The worker takes the entry out before it closes the socket, so that the
    // server never acts on a socket that has been closed.
    SocketServer* server = nullptr;
    ClientSocketList::iterator registryEntry;
};

// The worker's thread routine: serves one connection until the delegate answers false or
// the connection fails, then closes it. Takes the address of its ConnectionThreadParams.
// Returns 0.
DWORD WINAPI ConnectionThread(LPVOID parameter);
