#pragma once

#include <cstdint>
#include <functional>
#include <string>

// A source of the current calendar time, in seconds since the epoch. Tests pass one that
// they control; the server uses CurrentTime.
using TimeSource = std::function<std::int64_t()>;

// Returns the system clock's calendar time, in seconds since the epoch.
std::int64_t CurrentTime();

// Returns the decimal text of value, filled on the left with '0' up to width characters.
// A value that already has width characters or more is returned whole, never cut.
std::string ZeroPad(std::int32_t value, std::int32_t width);

// Returns the local date and time of time (seconds since the epoch) as 19 characters,
// "YYYY-MM-DD HH:MM:SS", with "-" instead of ":" between hour, minute and second when dash
// is true. Fails only when memory runs out, with std::bad_alloc.
std::string FormatTimestamp(bool dash, std::int64_t time);
