// Taking a lock that is held for a few instructions at a time, as the thread layer's are.
#pragma once

#include <mutex>

namespace platform::posix::locksoon {

// Tries to take mutex a number of times without sleeping: a short try saves the system
// calls of a sleep and a wake-up. Returns true when the lock is taken.
template <typename Mutex>
bool TryLockSoon(Mutex& mutex) {
    constexpr int kTries = 100;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (mutex.try_lock()) {
            return true;
        }
    }
    return false;
}

// Takes lock, trying a little before sleeping. Returns the guard that holds it.
inline std::unique_lock<std::mutex> Acquire(std::mutex& lock) {
    if (TryLockSoon(lock)) {
        return std::unique_lock<std::mutex>(lock, std::adopt_lock);
    }
    return std::unique_lock<std::mutex>(lock);
}

}  // namespace platform::posix::locksoon
