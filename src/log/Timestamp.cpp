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

namespace {

// Appends separator and value with at least two digits, as ZeroPad (value, 2) gives it,
// without a text of its own for a field from 0 to 99.
void AppendField(std::string& text, char separator, int value) {
    text += separator;
    if (value < 0 || value > 99) {
        text += ZeroPad(value, 2);
        return;
    }
    text += static_cast<char>('0' + value / 10);
    text += static_cast<char>('0' + value % 10);
}

}  // namespace

std::string FormatTimestamp(bool dash, std::int64_t time) {
    const __time64_t calendarTime = static_cast<__time64_t>(time);
    std::tm fields{};
    // A time that cannot be broken down gives the fields of zero; the text keeps its form.
    if (_localtime64_s(&fields, &calendarTime) != 0) {
        fields = std::tm{};
    }
    const char separator = dash ? '-' : ':';
    std::string text = ZeroPad(fields.tm_year + 1900, 4);
    text.reserve(19);
    AppendField(text, '-', fields.tm_mon + 1);
    AppendField(text, '-', fields.tm_mday);
    AppendField(text, ' ', fields.tm_hour);
    AppendField(text, separator, fields.tm_min);
    AppendField(text, separator, fields.tm_sec);
    return text;
}
