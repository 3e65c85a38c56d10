/*
 * Builds test clocks as closures that carry their own state, and turns local dates into the same
 * seconds.
 */
#include "support/Clocks.h"

#include <atomic>
#include <ctime>
#include <memory>

TestClock FixedClock(std::int64_t time) {
    return [time] { return time; };
}

TestClock SteppingClock(std::int64_t start) {
    // Copying a std::function copies its lambda, so the count sits behind a shared pointer.
    auto readings = std::make_shared<std::atomic<std::int64_t>>(0);
    return [start, readings] { return start + readings->fetch_add(1); };
}

std::int64_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // -1 leaves mktime to work out whether daylight saving applies.
    fields.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&fields));
}
