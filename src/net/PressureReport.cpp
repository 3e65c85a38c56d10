/*
 * Turns successive pressure readings into at most one line to log, and words that line. Observe
 * keeps state between calls; the text functions keep none and use the caller's figures.
 */
#include "net/PressureReport.h"

PressureReport::Line PressureReport::Observe(const Pressure& pressure, std::int64_t now) noexcept {
    if (!pressure.Any()) {
        if (!told) {
            return Line::kNone;
        }
        told = false;
        return Line::kPassed;
    }
    // Told at 100000 and passed at 110000, pressure back at 130000 gives kNone (30000 < 60000) and
    // leaves told false, so its end is silent too unless it lasts to 160000. everTold lets the
    // first line through whatever the clock reads.
    if (everTold && now - lastTold < kRepeatMilliseconds) {
        return Line::kNone;
    }
    told = true;
    everTold = true;
    lastTold = now;
    return Line::kBegun;
}

std::string PressureBegunText(const Pressure& pressure, std::int32_t held, std::int32_t cap,
                              const ReplyMemoryUse& memory) {
    std::string text = "under pressure, closing idle connections: ";
    if (pressure.pastMark) {
        text += std::to_string(held) + " connections held of the cap of " + std::to_string(cap);
    }
    if (pressure.pastMark && pressure.shortOfMemory) {
        text += ", and ";
    }
    if (pressure.shortOfMemory) {
        text += std::to_string(memory.inFlight) +
                " bytes of reply memory in flight of the budget of " +
                std::to_string(memory.budget);
    }
    return text;
}

std::string PressurePassedText(std::int32_t held, std::int32_t cap, const ReplyMemoryUse& memory) {
    std::string text = "pressure has passed: " + std::to_string(held) +
                       " connections held of the cap of " + std::to_string(cap);
    // A budget of 0 leaves the memory part out.
    if (memory.budget > 0) {
        text += ", and " + std::to_string(memory.inFlight) +
                " bytes of reply memory in flight of the budget of " +
                std::to_string(memory.budget);
    }
    return text;
}
