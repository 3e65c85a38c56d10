#include "http/ReplyBudget.h"

#include <cstdlib>
#include <thread>

#include "platform/Allocator.h"

namespace {

constexpr std::uint64_t kHighMarkQuarters = 3;
constexpr std::uint64_t kQuarters = 4;

}  // namespace

ReplyBudget::ReplyBudget(std::uint64_t limitBytes, ReturnFreed returnFreedCall)
    : limit(limitBytes),
      highMark(limitBytes / kQuarters * kHighMarkQuarters),
      returnFreed(returnFreedCall) {}

ReplyBudget::ReturnFreed ReplyBudget::DefaultReturnFreed() noexcept {
    return platform::ReturnFreedMemory;
}

bool ReplyBudget::Reserve(std::uint64_t bytes) noexcept {
    // Added first and taken back when it passes: two charges that meet near the limit may
    // both be refused, but none is let past it.
    std::uint64_t before = held.fetch_add(bytes);
    if (bytes <= limit && before <= limit - bytes) {
        return true;
    }
    held.fetch_sub(bytes);
    return false;
}

void ReplyBudget::AddInFlight(std::uint64_t bytes) noexcept {
    const std::uint64_t now = inFlight.fetch_add(bytes) + bytes;
    std::uint64_t most = mostInFlight.load(std::memory_order_relaxed);
    while (now > most && !mostInFlight.compare_exchange_weak(most, now)) {
    }
}

bool ReplyBudget::TryCharge(std::uint64_t bytes) noexcept {
    if (!Reserve(bytes)) {
        // A give-back can make room only of freed blocks, and only as much as the blocks
        // in flight leave.
        if (freedSinceGiveBack.load() == 0 || bytes > limit || inFlight.load() > limit - bytes) {
            return false;
        }
        GiveBackFreed(true);
        if (!Reserve(bytes)) {
            return false;
        }
    }
    AddInFlight(bytes);
    return true;
}

void ReplyBudget::Charge(std::uint64_t bytes) noexcept {
    held.fetch_add(bytes);
    AddInFlight(bytes);
}

void ReplyBudget::Release(std::uint64_t bytes) noexcept {
    // The block is freed already, so a give-back that takes these bytes off held finds
    // them among the allocator's free memory.
    inFlight.fetch_sub(bytes);
    freedSinceGiveBack.fetch_add(bytes);
    if (ShouldGiveBack()) {
        GiveBackFreed(false);
    }
}

bool ReplyBudget::ShouldGiveBack() const noexcept {
    const std::uint64_t freed = freedSinceGiveBack.load();
    if (freed >= limit / kQuarters && held.load() > highMark) {
        return true;
    }
    // Read in flight first: a charge between the two reads can only raise the most, which
    // makes the fall look larger than it is by no more than that charge.
    const std::uint64_t now = inFlight.load();
    const std::uint64_t most = mostInFlight.load();
    const std::uint64_t fall = most > now ? most - now : 0;
    return freed >= kLeastGiveBack && fall >= kLeastGiveBack && fall >= most / 2;
}

void ReplyBudget::FreeBlock(char* block, std::int32_t length) noexcept {
    if (block == nullptr) {
        return;
    }
    std::free(block);
    Release(static_cast<std::uint64_t>(length));
}

bool ReplyBudget::IsPastHighMark() const noexcept {
    return inFlight.load(std::memory_order_relaxed) > highMark;
}

void ReplyBudget::GiveBackFreed(bool waitForOther) noexcept {
    for (;;) {
        bool expected = false;
        if (!givingBack.compare_exchange_strong(expected, true)) {
            // The other thread's give-back may make room that this one needs; and once it
            // ends, it looks again at what was freed meanwhile.
            while (waitForOther && givingBack.load()) {
                std::this_thread::yield();
            }
            return;
        }
        // Taken before the call: blocks freed meanwhile may be missed by it, so they stay
        // held until the next give-back. The blocks in flight now are the level from which
        // the next fall is measured.
        std::uint64_t freed = freedSinceGiveBack.exchange(0);
        mostInFlight.store(inFlight.load());
        returnFreed();
        held.fetch_sub(freed);
        givingBack.store(false);
        // A give-back of much memory takes a while, and the threads that freed blocks
        // meanwhile left theirs to this one: when the last of a load's blocks went then, no
        // later release would ask again.
        if (!ShouldGiveBack()) {
            return;
        }
    }
}

std::uint64_t ReplyBudgetLimit(std::uint64_t usableMemory) {
    return usableMemory / 2;
}
