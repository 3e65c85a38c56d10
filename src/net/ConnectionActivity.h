#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// Where one connection's worker stands, and since when. The worker stores it as it goes,
// with atomics and no lock; the listening thread reads it only under pressure, to end the
// connections that hold a worker without a whole request to answer. A compare-and-swap
// settles the race between the two: a worker that has just got its whole request is never
// cut, and a connection that the listening thread has claimed is never served.
class ConnectionActivity {
  public:
    enum class Phase : std::int32_t {
        // Registered, and its worker has not begun yet: never ended early.
        kStarting,
        // Waiting for a request: for its first bytes, or for the rest of its request line.
        // The time is when the wait began; bytes that come do not renew it.
        kAwaitingRequest,
        // A request has come whole and its reply is being built: never ended early.
        kAnswering,
        // Sending a reply; the time is when the client last took bytes of it.
        kSending,
        // Reading and discarding what the client still sends after the reply.
        kDraining,
        // Claimed by the listening thread, which interrupts the socket.
        kEnding,
    };

    // Returns the time that phases are stamped with: milliseconds of a steady clock.
    static std::int64_t Now() noexcept {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        return duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Enters phase from now on. Returns false, changing nothing, when the listening thread
    // has claimed the connection: the worker then only ends it.
    bool Enter(Phase next) noexcept { return Enter(next, &Now); }

    // Enters phase from the time that clock (a call that returns a Now() value and does not
    // throw) reads, as Enter above. The clock is read between the worker's look at the phase
    // and its change of it, where the listening thread may claim the connection.
    template <typename Clock>
    bool Enter(Phase next, Clock clock) noexcept {
        Phase current = phase.load(std::memory_order_relaxed);
        do {
            if (current == Phase::kEnding) {
                return false;
            }
            // Stored first, so that whoever sees the new phase sees its time too.
            since.store(clock(), std::memory_order_relaxed);
        } while (!phase.compare_exchange_weak(current, next, std::memory_order_release,
                                              std::memory_order_relaxed));
        return true;
    }

    // Stamps the phase afresh from now: the client has taken bytes of the reply.
    void Stamp() noexcept { Stamp(Now()); }

    // Stamps the phase afresh from the time given (a Now() value).
    void Stamp(std::int64_t now) noexcept { since.store(now, std::memory_order_relaxed); }

    // Claims the connection when it holds its worker in an idle phase (waiting for a request
    // or the rest of its request line, sending, draining) and has done so since before the
    // time given (a Now() value). Returns true when it is claimed:
    // the caller then interrupts the socket. Never claims a connection twice.
    bool ClaimIfIdleSince(std::int64_t before) noexcept {
        Phase current = phase.load(std::memory_order_acquire);
        if (current == Phase::kStarting || current == Phase::kAnswering ||
            current == Phase::kEnding || since.load(std::memory_order_relaxed) >= before) {
            return false;
        }
        return phase.compare_exchange_strong(current, Phase::kEnding, std::memory_order_acq_rel);
    }

  private:
    std::atomic<Phase> phase{Phase::kStarting};
    std::atomic<std::int64_t> since{0};
};
