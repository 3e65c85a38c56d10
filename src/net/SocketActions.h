#pragma once

#include <functional>

#include "platform/Platform.h"

// What the registry of connections does to a socket: closes it, or interrupts it for a
// stop. The server uses the platform's calls; a test puts stand-ins of its own in their
// place, to hold a call in progress or to learn which sockets it reached. Neither may throw.
struct SocketActions {
    std::function<void(SOCKET)> close = [](SOCKET socket) {
        static_cast<void>(closesocket(socket));
    };
    std::function<void(SOCKET)> interrupt = [](SOCKET socket) {
        platform::InterruptSocket(socket);
    };
};
