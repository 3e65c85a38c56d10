#include "net/ConnectionRegistry.h"

#include <new>
#include <stdexcept>
#include <utility>

#include "net/MutexLock.h"

// A node of the registry's list, linked both ways so that it leaves in constant time.
struct ConnectionRegistry::Entry {
    SOCKET socket = INVALID_SOCKET;
    ConnectionActivity activity;
    Entry* previous = nullptr;
    Entry* next = nullptr;
};

ConnectionRegistry::ConnectionRegistry(SocketActions socketActions)
    : actions(std::move(socketActions)), mutex(CreateMutexA(nullptr, FALSE, nullptr)) {
    if (mutex == nullptr) {
        throw std::runtime_error("Unable to create the connection registry.");
    }
}

ConnectionRegistry::~ConnectionRegistry() {
    static_cast<void>(CloseHandle(mutex));
}

ConnectionRegistry::Entry* ConnectionRegistry::Add(SOCKET socket) {
    // Allocated before the lock is taken, so that the lock is held for a few pointer moves.
    auto* entry = new (std::nothrow) Entry;
    if (entry == nullptr) {
        return nullptr;
    }
    entry->socket = socket;
    {
        MutexLock lock(mutex);
        if (!interrupted) {
            entry->next = first;
            if (first != nullptr) {
                first->previous = entry;
            }
            first = entry;
            held.fetch_add(1, std::memory_order_relaxed);
            return entry;
        }
    }
    delete entry;
    return nullptr;
}

void ConnectionRegistry::CloseAndRemove(Entry* entry) {
    {
        MutexLock lock(mutex);
        if (entry->previous != nullptr) {
            entry->previous->next = entry->next;
        } else {
            first = entry->next;
        }
        if (entry->next != nullptr) {
            entry->next->previous = entry->previous;
        }
        // Counted in the same hold that takes it out, so that IsEmpty never misses it.
        ++closing;
    }
    // Closed outside the lock: a close takes long enough that closing under the lock would
    // hold up every other worker that finishes and the registration of new connections.
    actions.close(entry->socket);
    delete entry;
    // Counted down only once the descriptor is free, so that a listening thread that waits
    // for room finds it.
    held.fetch_sub(1, std::memory_order_release);
    // The last touch of the registry: once the count is back at zero it may be released.
    closing.fetch_sub(1, std::memory_order_release);
}

void ConnectionRegistry::InterruptAll() {
    MutexLock lock(mutex);
    interrupted = true;
    for (Entry* entry = first; entry != nullptr; entry = entry->next) {
        actions.interrupt(entry->socket);
    }
}

bool ConnectionRegistry::IsEmpty() {
    MutexLock lock(mutex);
    return first == nullptr && closing.load(std::memory_order_acquire) == 0;
}

ConnectionActivity& ConnectionRegistry::ActivityOf(Entry* entry) {
    return entry->activity;
}

std::int32_t ConnectionRegistry::Held() const {
    return held.load(std::memory_order_acquire);
}

std::int32_t ConnectionRegistry::InterruptIdleSince(std::int64_t before) {
    std::int32_t interruptedCount = 0;
    MutexLock lock(mutex);
    for (Entry* entry = first; entry != nullptr; entry = entry->next) {
        if (entry->activity.ClaimIfIdleSince(before)) {
            actions.interrupt(entry->socket);
            ++interruptedCount;
        }
    }
    return interruptedCount;
}
