#pragma once

#include <atomic>
#include <cstdint>

#include "net/ConnectionActivity.h"
#include "net/SocketActions.h"
#include "platform/Platform.h"

// The open connections of one server: every accepted socket from its registration until it
// is closed. A socket is closed only through the registry, which takes it out under its lock
// before closing it, so that the interruption of a stop never reaches a handle that has been
// closed (and perhaps reused), and which counts it until the close has returned, so that an
// empty registry means that every socket has been closed. Safe for concurrent calls.
class ConnectionRegistry {
  public:
    // One registered connection, owned by the registry; its handle for CloseAndRemove.
    struct Entry;

    // Creates the registry's lock; the registry closes and interrupts its sockets through
    // socketActions. Throws std::runtime_error when the lock cannot be created.
    explicit ConnectionRegistry(SocketActions socketActions = SocketActions());

    // Releases the lock. Every entry must have been closed and removed by then.
    ~ConnectionRegistry();

    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

    // Registers an accepted socket. Returns its entry, or nullptr when memory ran out or
    // the registry has been interrupted; the socket is then not registered and the caller
    // closes it. Never throws.
    Entry* Add(SOCKET socket);

    // Takes the entry out of the registry and closes its socket; the registry is not empty
    // until the close has returned. The entry is released and must not be used again, and
    // the registry may be released as soon as this returns. Never throws.
    void CloseAndRemove(Entry* entry);

    // Interrupts every registered socket once (see platform::InterruptSocket), leaving each
    // open for its owner to close, and refuses every later Add. Never throws.
    void InterruptAll();

    // Returns whether no socket is registered: every socket that was added has been closed.
    bool IsEmpty();

    // Returns the activity of a registered connection, which its worker keeps up to date;
    // valid until CloseAndRemove. Never fails.
    static ConnectionActivity& ActivityOf(Entry* entry);

    // Returns how many connections are held: added and not yet closed (their close may
    // still be under way). Takes no lock; never fails.
    std::int32_t Held() const;

    // Interrupts every registered connection that has held its worker without a request in
    // progress since before the time given (a ConnectionActivity::Now() value), leaving each
    // open for its worker to close. Returns how many it interrupted. Never throws.
    std::int32_t InterruptIdleSince(std::int64_t before);

  private:
    SocketActions actions;
    HANDLE mutex = nullptr;
    Entry* first = nullptr;
    // Connections taken out whose close has not yet returned.
    std::atomic<int> closing{0};
    bool interrupted = false;
    // Connections added and not yet closed, read without the lock by the listening thread.
    std::atomic<std::int32_t> held{0};
};
