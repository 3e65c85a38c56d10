#include "http/OversizedReplies.h"

void OversizedReplies::Record(Limit limit, std::uint64_t replyBytes) noexcept {
    Counter& counter = CounterFor(limit);
    // The size first, so that whoever takes this count sees it, or a later one.
    counter.latestBytes.store(replyBytes, std::memory_order_relaxed);
    counter.replies.fetch_add(1, std::memory_order_release);
}

OversizedReplies::Count OversizedReplies::Take(Limit limit) noexcept {
    Counter& counter = CounterFor(limit);
    Count count;
    // Nearly always none: a read alone, which leaves the workers' cache line as it is.
    if (counter.replies.load(std::memory_order_relaxed) == 0) {
        return count;
    }
    count.replies = counter.replies.exchange(0, std::memory_order_acquire);
    count.latestBytes = counter.latestBytes.load(std::memory_order_relaxed);
    return count;
}

OversizedReplies::Counter& OversizedReplies::CounterFor(Limit limit) noexcept {
    return limit == Limit::kBudget ? pastBudget : pastLargestReply;
}
