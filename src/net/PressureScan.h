#pragma once

#include <cstdint>
#include <optional>

// When the listening thread, under pressure, makes a pass over the registry to end the
// connections that have held their worker without a request in progress for longer than
// the pressure bound. Each pass takes the registry's lock, so passes come at most once in
// each interval; a tenth of a second, under a tenth of the server's pressure bound, is
// fine enough a grain. Pure: the caller reads the clock (ConnectionActivity::Now() values).
class PressureScan {
  public:
    static constexpr std::int64_t kIntervalMilliseconds = 100;

    // Takes the pressure bound, in milliseconds.
    explicit PressureScan(std::int64_t boundMilliseconds) noexcept : bound(boundMilliseconds) {}

    // Returns, when a pass is due at now, the time before which a connection must have
    // entered its idle phase for the pass to end it (now less the bound), and counts the
    // pass as made; nothing when the last pass was less than an interval ago. The first
    // call is always due. Never fails.
    std::optional<std::int64_t> IdleBefore(std::int64_t now) noexcept;

  private:
    const std::int64_t bound;
    std::optional<std::int64_t> lastPass;
};
