/*
 * Keeps the next wait between calls; a failure that ends the accepting leaves it unchanged.
 */
#include "net/AcceptBackOff.h"

#include <algorithm>

void AcceptBackOff::Succeeded() noexcept {
    nextDelay = kFirstDelayMilliseconds;
}

std::optional<std::uint32_t> AcceptBackOff::Failed(bool mayPass) noexcept {
    if (!mayPass) {
        return std::nullopt;
    }
    const std::uint32_t delay = nextDelay;
    // After 640 comes 1000, not 1280; the cap also keeps the doubling from overflowing.
    nextDelay = std::min(nextDelay * 2, kLongestDelayMilliseconds);
    return delay;
}
