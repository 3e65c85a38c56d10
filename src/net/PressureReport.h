#pragma once

#include <cstdint>
#include <string>

#include "net/ISocketServerDelegate.h"
#include "net/Pressure.h"

// What the operator is told of pressure, by the listening thread. The rule:
// - an Error line when pressure begins, at most one a minute: pressure that lasts is told
//   again a minute after its last Error line, and pressure that begins again within a
//   minute of the last Error line is not told;
// - an Info line when the pressure that an Error line told of has passed, once for that
//   Error line and at once (not held to the minute), so that its time says when the
//   pressure passed; pressure that was never told passes without a line.
// So there is at most one Error line a minute and at most one Info line for each Error
// line, and pressure that comes and goes fast is told once a minute, not at each turn.
// Pure: the caller reads the clock (milliseconds of a steady clock) and logs the line.
class PressureReport {
  public:
    static constexpr std::int64_t kRepeatMilliseconds = 60000;

    enum class Line { kNone, kBegun, kPassed };

    // Takes the pressure seen at now and returns which line to log, if any. Never fails.
    Line Observe(const Pressure& pressure, std::int64_t now) noexcept;

    // Returns whether an Error line has been logged whose pressure has not yet been told to
    // have passed: while none has and there is no pressure, Observe needs no clock reading.
    bool IsTold() const noexcept { return told; }

  private:
    bool told = false;
    bool everTold = false;
    std::int64_t lastTold = 0;
};

// Returns the Error line's text for pressure, with held connections of the cap and the
// reply memory given. Throws std::bad_alloc when memory runs out.
std::string PressureBegunText(const Pressure& pressure, std::int32_t held, std::int32_t cap,
                              const ReplyMemoryUse& memory);

// Returns the Info line's text once pressure has passed, with held connections of the cap
// and, when the delegate keeps a budget, the reply memory in flight of it. Throws
// std::bad_alloc when memory runs out.
std::string PressurePassedText(std::int32_t held, std::int32_t cap, const ReplyMemoryUse& memory);
