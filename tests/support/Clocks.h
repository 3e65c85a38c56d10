#pragma once

#include <cstdint>
#include <functional>

// Clocks that a test controls, in the form in which the log takes its time source: a call
// returns a calendar time in seconds since the epoch.
using TestClock = std::function<std::int64_t()>;

// Returns a clock that always reads time.
TestClock FixedClock(std::int64_t time);

// Returns a clock that reads start at its first reading and one second more at each next
// one. Its copies share the readings, and it may be read from several threads at once.
TestClock SteppingClock(std::int64_t start);

// Returns the calendar time of a local date and time, in seconds since the epoch.
std::int64_t LocalTime(int year, int month, int day, int hour, int minute, int second);
