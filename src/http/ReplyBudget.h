#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

// A bound on the memory that reply blocks hold at once, and the one place that decides when
// the C runtime's allocator gives its freed memory back to the system. Kept with counters
// alone, so that a reply costs a few atomic additions and no lock.
//
// It counts the bytes of the blocks in flight (charged and not yet freed), the most of them
// in flight since the allocator last gave its freed memory back, and the bytes of blocks
// freed since then, which the allocator may still keep and which count against the
// process's limits all the same. A charge that would take the blocks in flight and those
// freed together past the limit is refused; when the blocks in flight leave it room, it
// asks for the give-back first.
//
// The thread that frees a block asks for the give-back in two cases:
// - near the limit: the blocks freed since the last give-back are a quarter of the limit
//   and, with those in flight, pass the high mark;
// - when a load has passed: the blocks in flight have fallen from their most by at least
//   kLeastGiveBack and by at least half. The allocator then keeps for nothing what the
//   load needed, and only a give-back returns it: a block freed in the middle of the
//   allocator's pools stays resident until then, however long the server is idle. Asking
//   only after such a fall keeps a steady load, whose blocks come and go about one level,
//   from paying for memory given back and taken again; and the fall by half makes a load
//   that ends by degrees ask a few times only.
//
// Every charged block is released exactly once, with the same count, after it is freed:
// the counts then stay exact however many threads charge and release at once.
class ReplyBudget {
  public:
    // Gives back to the system what the allocator keeps of freed blocks.
    using ReturnFreed = void (*)();

    // A limit that no charge passes, for replies built outside the server's own budget.
    static constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

    // The fall of the blocks in flight that asks for a give-back when a load has passed:
    // what the allocator may keep for nothing, a small part of what a server holds.
    static constexpr std::uint64_t kLeastGiveBack = std::uint64_t{32} << 20;

    // Takes the most bytes that reply blocks may hold at once, and the call that makes the
    // allocator give back its freed memory (the platform's, unless a test gives its own).
    explicit ReplyBudget(std::uint64_t limit, ReturnFreed returnFreed = DefaultReturnFreed());

    ReplyBudget(const ReplyBudget&) = delete;
    ReplyBudget& operator=(const ReplyBudget&) = delete;

    // Charges bytes for a block about to be allocated. Returns false, charging nothing,
    // when they would take what reply blocks hold past the limit. Does not fail otherwise.
    bool TryCharge(std::uint64_t bytes) noexcept;

    // Charges bytes for a block that is sent whatever the budget holds (an error text of a
    // few bytes, which stands in for a larger reply). Does not fail.
    void Charge(std::uint64_t bytes) noexcept;

    // Releases the charge of bytes for a block that the caller has just freed (or given
    // back in part, for the part given back). Does not fail.
    void Release(std::uint64_t bytes) noexcept;

    // Frees a block charged with length bytes with std::free and releases its charge. A
    // null block, which was never charged, does nothing. Does not fail.
    void FreeBlock(char* block, std::int32_t length) noexcept;

    // Returns true while the blocks in flight hold more than three quarters of the limit.
    // Freed blocks that the allocator still keeps do not count: ending connections would
    // not make them fewer. Does not fail.
    bool IsPastHighMark() const noexcept;

    // Returns the bytes of the blocks in flight: charged and not yet released.
    std::uint64_t InFlight() const noexcept { return inFlight.load(std::memory_order_relaxed); }

    // Returns the most bytes that reply blocks may hold at once.
    std::uint64_t Limit() const noexcept { return limit; }

  private:
    static ReturnFreed DefaultReturnFreed() noexcept;

    // Adds bytes to held when the sum stays within the limit. Returns whether it did.
    bool Reserve(std::uint64_t bytes) noexcept;

    // Adds bytes to the blocks in flight, and to their most since the last give-back.
    void AddInFlight(std::uint64_t bytes) noexcept;

    // Returns whether the thread that has just released a block should ask for the
    // give-back, by the two cases above.
    bool ShouldGiveBack() const noexcept;

    // Asks the allocator to give back its freed memory and takes the blocks freed before
    // the call off held; when another thread does so already, only waits for it to end
    // when waitForOther is true.
    void GiveBackFreed(bool waitForOther) noexcept;

    const std::uint64_t limit;
    const std::uint64_t highMark;
    const ReturnFreed returnFreed;
    // The bytes of blocks in flight.
    std::atomic<std::uint64_t> inFlight{0};
    // The most bytes in flight since the last give-back.
    std::atomic<std::uint64_t> mostInFlight{0};
    // The bytes of blocks freed since the last give-back.
    std::atomic<std::uint64_t> freedSinceGiveBack{0};
    // inFlight and freedSinceGiveBack together, as the charges see them.
    std::atomic<std::uint64_t> held{0};
    std::atomic<bool> givingBack{false};
};

// Returns the limit for reply blocks when the process may use usableMemory bytes: half of
// it, which leaves the other half to what is not a reply block (threads' stacks, sockets'
// buffers, the allocator's own keeping, the log). Does not fail.
std::uint64_t ReplyBudgetLimit(std::uint64_t usableMemory);
