#include "log/Timestamp.h"

#include <ctime>

#include "platform/Platform.h"

std::int64_t CurrentTime() {
    return static_cast<std::int64_t>(_time64(nullptr));
}

std::string ZeroPad(std::int32_t value, std::int32_t width) {
    // std::to_string writes plain digits, with no grouping whatever the process locale.
    std::string digits = std::to_string(value);
    if (width <= 0 || digits.size() >= static_cast<std::size_t>(width)) {
        return digits;
    }
    return std::string(static_cast<std::size_t>(width) - digits.size(), '0') + digits;
}

std::string FormatTimestamp(bool dash, std::int64_t time) {
    const __time64_t calendarTime = static_cast<__time64_t>(time);
    std::tm fields{};
    // A time that cannot be broken down gives the fields of zero; the text keeps its form.
    if (_localtime64_s(&fields, &calendarTime) != 0) {
        fields = std::tm{};
    }
    const char* separator = dash ? "-" : ":";
    return ZeroPad(fields.tm_year + 1900, 4) + "-" + ZeroPad(fields.tm_mon + 1, 2) + "-" +
           ZeroPad(fields.tm_mday, 2) + " " + ZeroPad(fields.tm_hour, 2) + separator +
           ZeroPad(fields.tm_min, 2) + separator + ZeroPad(fields.tm_sec, 2);
}

std::string FormatTimestamp(bool dash) {
    return FormatTimestamp(dash, CurrentTime());
}
