#include "platform/posix/AwakeTier.h"

#include <algorithm>

namespace platform::posix::awaketier {

namespace {

// The share of the average that one sample moves.
constexpr int kSamplesPerAverage = 16;

}  // namespace

void MovingAverage::Add(nanoseconds sample, nanoseconds least, nanoseconds most) {
    const nanoseconds held = std::min(most, std::max(least, sample));
    const nanoseconds average = Value();
    nanos.store((average + (held - average) / kSamplesPerAverage).count(),
                std::memory_order_relaxed);
}

AwakeTier::AwakeTier(std::size_t mostAwakeThreads)
    : mostCredit(kLongestAwakeWait * static_cast<int>(std::max<std::size_t>(1, mostAwakeThreads))) {
}

void AwakeTier::NoteHandOff(Clock::time_point now) {
    if (lastHandOff != Clock::time_point{}) {
        gap.Add(now - lastHandOff, nanoseconds(0), kLongestGapSample);
    }
    lastHandOff = now;
}

void AwakeTier::NoteWake(nanoseconds latency) {
    wake.Add(latency, kLeastWakeCost, kMostWakeCost);
}

void AwakeTier::Earn(nanoseconds ranFor, nanoseconds unspent) {
    credit = std::min(
        mostCredit, credit + std::max(nanoseconds(0), ranFor) + std::max(nanoseconds(0), unspent));
}

nanoseconds AwakeTier::Allowance() {
    if (gap.Value() > wake.Value() * kAwakeWorth) {
        return nanoseconds(0);
    }
    const nanoseconds allowed = std::min(kLongestAwakeWait, credit);
    if (allowed < kShortestAwakeWait) {
        return nanoseconds(0);
    }
    // Spent now, before the spin: the time comes back only as far as the thread leaves it.
    credit -= allowed;
    return allowed;
}

}  // namespace platform::posix::awaketier
