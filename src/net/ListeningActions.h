#pragma once

#include <atomic>
#include <functional>

#include "platform/Platform.h"

// What the listening thread does to take a connection: accepts one on the listening socket,
// learns whether a failed accept may pass, and waits between a failed accept and the next;
// and what it does after each pass over the registry for idle connections. The server uses
// the platform's calls and does nothing after a pass; a test puts stand-ins in their place,
// to make an accept fail, to learn how long the thread waits and to count the passes. None
// may throw.
struct ListeningActions {
    // Waits at most milliseconds for a connection and accepts it, as platform::AcceptWithin
    // does: returns the accepted socket, or INVALID_SOCKET, with nothingCame set when no
    // connection came in time and clear when the accept failed.
    std::function<SOCKET(SOCKET, DWORD, bool&)> accept = [](SOCKET listening, DWORD milliseconds,
                                                            bool& nothingCame) {
        return platform::AcceptWithin(listening, milliseconds, nothingCame);
    };
    // Called right after a failed accept (not one in whose time no connection came), on the
    // same thread.
    std::function<bool()> mayFailurePass = [] { return platform::IsPassingAcceptFailure(); };
    // Waits milliseconds, or less once stopping is set.
    std::function<void(DWORD, const std::atomic<bool>&)> pause =
        [](DWORD milliseconds, const std::atomic<bool>& stopping) {
            constexpr DWORD kSlice = 5;
            for (DWORD waited = 0; waited < milliseconds && !stopping; waited += kSlice) {
                Sleep(kSlice);
            }
        };
    // Called on the listening thread right after each pass over the registry.
    std::function<void()> passedOverRegistry = [] {};
};
