/*
 * Spaces out passes; a refused call leaves lastPass alone, so polling never delays the next.
 */
#include "net/PressureScan.h"

std::optional<std::int64_t> PressureScan::IdleBefore(std::int64_t now) noexcept {
    if (lastPass && now - *lastPass < kIntervalMilliseconds) {
        return std::nullopt;
    }
    lastPass = now;
    return now - bound;
}
