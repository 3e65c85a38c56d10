#pragma once

#include <atomic>
#include <cstdint>

// A bound on the memory that reply blocks hold at once, kept with counters alone so that a
// reply costs a few atomic additions and no lock.
//
// It counts two sums: the bytes of the blocks in flight (charged and not yet freed), and
// the bytes of blocks freed since the C runtime's allocator was last asked to give its free
// memory back, which the allocator may still keep and which count against the process's
// limits all the same. A charge that would take the two together past the limit is
// refused. When the blocks freed since the last give-back are a quarter of the limit and
// the two sums together pass the high mark, the thread that frees a block asks the
// allocator to give back what it keeps; a charge that would be refused asks first too,
// when the blocks in flight leave it room.
//
// Every charged block is released exactly once, with the same count, after it is freed:
// the counts then stay exact however many threads charge and release at once.
class ReplyBudget {
  public:
    // Gives back to the system what the allocator keeps of freed blocks.
    using ReturnFreed = void (*)();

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
    // Does not fail.
    bool IsPastHighMark() const noexcept;

    // Returns the bytes of the blocks in flight: charged and not yet released.
    std::uint64_t InFlight() const noexcept { return inFlight.load(std::memory_order_relaxed); }

    // Returns the most bytes that reply blocks may hold at once.
    std::uint64_t Limit() const noexcept { return limit; }

  private:
    static ReturnFreed DefaultReturnFreed() noexcept;

    // Adds bytes to held when the sum stays within the limit. Returns whether it did.
    bool Reserve(std::uint64_t bytes) noexcept;

    // Asks the allocator to give back its freed memory and takes the blocks freed before
    // the call off held; when another thread does so already, only waits for it to end
    // when waitForOther is true.
    void GiveBackFreed(bool waitForOther) noexcept;

    const std::uint64_t limit;
    const std::uint64_t highMark;
    const ReturnFreed returnFreed;
    // The bytes of blocks in flight.
    std::atomic<std::uint64_t> inFlight{0};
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
