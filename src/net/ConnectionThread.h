#pragma once

#include <cstdint>

#include "net/ConnectionBounds.h"
#include "net/ConnectionRegistry.h"
#include "net/ISocketServerDelegate.h"
#include "platform/Platform.h"

// The start record of one worker, allocated with new by the listening thread and released
// by the worker as its first step, once it has copied out what it needs.
struct ConnectionThreadParams {
    SOCKET clientSocket = INVALID_SOCKET;
    HANDLE threadHandle = nullptr;
    DWORD threadId = 0;
    ISocketServerDelegate* delegate = nullptr;
    // The registry that holds the connection, and its entry there: the worker closes the
    // socket through it, so that a stop never acts on a socket that has been closed.
    ConnectionRegistry* registry = nullptr;
    ConnectionRegistry::Entry* registryEntry = nullptr;
    ConnectionBounds bounds;
};

// The worker's thread routine: serves one connection until the delegate answers false or
// the connection fails, ends it in order after a reply, then closes it through the
// registry. Takes the address of its ConnectionThreadParams. Returns 0.
DWORD WINAPI ConnectionThread(LPVOID parameter);
