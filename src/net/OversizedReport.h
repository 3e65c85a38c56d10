#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/ISocketServerDelegate.h"

// What the operator is told of replies refused for their size, by the listening thread: one
// Error line as soon as the first is refused, then at most one a minute while more come,
// each line naming those refused since the line before. Pure: the caller takes the counts
// from the delegate, reads the clock (milliseconds of a steady clock) and logs the line.
class OversizedReport {
  public:
    static constexpr std::int64_t kRepeatMilliseconds = 60000;

    // Takes the counts taken from the delegate at now. Returns the counts to tell, those
    // taken since the last line, when a line is due at now; nothing when there are none or
    // the last line was less than a minute ago (they are then kept for the next line).
    // Never fails.
    std::optional<OversizedReplyCounts> Observe(const OversizedReplyCounts& taken,
                                                std::int64_t now) noexcept;

    // Returns whether counts are kept for a later line: while none are and none are taken,
    // Observe needs no clock reading.
    bool IsHolding() const noexcept { return held.Any(); }

  private:
    OversizedReplyCounts held;
    bool everTold = false;
    std::int64_t lastTold = 0;
};

// Returns the Error line's text for the counts, naming each limit that replies passed.
// Throws std::bad_alloc when memory runs out.
std::string OversizedRepliesText(const OversizedReplyCounts& counts);
