#pragma once

#include <atomic>
#include <cstdint>

// The file replies refused because they could never be sent, however light the load: larger
// than the whole budget of reply memory, or than the largest reply. The workers count them
// as they refuse them, with atomics and no lock; whoever tells the operator takes the counts
// now and then.
class OversizedReplies {
  public:
    // What a refused reply is larger than.
    enum class Limit { kBudget, kLargestReply };

    // The refusals for one limit: how many, and the size in bytes of the latest.
    struct Count {
        std::uint64_t replies = 0;
        std::uint64_t latestBytes = 0;
    };

    // Counts a reply of replyBytes, refused because it is larger than limit. Never fails.
    void Record(Limit limit, std::uint64_t replyBytes) noexcept;

    // Returns the refusals for limit counted since the last Take for it, and counts them
    // anew from none. When replies is 1 or more, latestBytes is the size of one of them (the
    // latest, unless another was counted during the call). Never fails.
    Count Take(Limit limit) noexcept;

  private:
    struct Counter {
        std::atomic<std::uint64_t> replies{0};
        std::atomic<std::uint64_t> latestBytes{0};
    };

    Counter& CounterFor(Limit limit) noexcept;

    Counter pastBudget;
    Counter pastLargestReply;
};
