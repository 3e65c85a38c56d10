#pragma once

#include <cstdint>
#include <optional>

// How long the listening thread waits before it accepts again after a failed accept. A
// failure that may pass (a connection aborted before it was accepted, descriptors or memory
// short for a moment) must not end the accepting for good, nor make the thread spin on a
// failure that lasts: the waits start short and double up to a second, and the first
// accept that succeeds starts them short again. Pure: the caller waits.
class AcceptBackOff {
  public:
    static constexpr std::uint32_t kFirstDelayMilliseconds = 5;
    static constexpr std::uint32_t kLongestDelayMilliseconds = 1000;

    // Takes an accept that succeeded: the next failure waits the first delay again.
    void Succeeded() noexcept;

    // Takes an accept that failed, and whether the failure may pass. Returns how long to wait
    // before accepting again, in milliseconds, or nothing when the failure does not pass and
    // the accepting ends. Never fails.
    std::optional<std::uint32_t> Failed(bool mayPass) noexcept;

  private:
    std::uint32_t nextDelay = kFirstDelayMilliseconds;
};
