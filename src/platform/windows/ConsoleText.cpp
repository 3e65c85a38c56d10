// The text for standard output on Windows, in the form that each kind of output takes.
#include "platform/windows/ConsoleText.h"

#include <algorithm>
#include <climits>
#include <new>

#include "platform/windows/WindowsApi.h"

namespace {

bool IsFirstHalfOfPair(wchar_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

}  // namespace

namespace platform {

std::string WithCarriageReturns(const char* text, std::size_t size) {
    std::string converted;
    converted.reserve(size + static_cast<std::size_t>(std::count(text, text + size, '\n')));
    for (std::size_t index = 0; index < size; ++index) {
        if (text[index] == '\n') {
            converted.push_back('\r');
        }
        converted.push_back(text[index]);
    }
    return converted;
}

std::wstring ConsoleWideText(const char* text, std::size_t size) {
    const std::string lines = WithCarriageReturns(text, size);
    if (lines.empty()) {
        return std::wstring();
    }
    if (lines.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::bad_alloc();
    }
    // Without MB_ERR_INVALID_CHARS the call replaces what is not UTF-8 with U+FFFD: on the
    // console a wrong byte is shown as such, and the rest of the text still shows.
    const int length = static_cast<int>(lines.size());
    const int units = MultiByteToWideChar(CP_UTF8, 0, lines.data(), length, nullptr, 0);
    if (units <= 0) {
        return std::wstring();
    }
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    const int converted = MultiByteToWideChar(CP_UTF8, 0, lines.data(), length, wide.data(), units);
    wide.resize(static_cast<std::size_t>(std::max(converted, 0)));
    return wide;
}

std::size_t ConsoleSlice(const std::wstring& text, std::size_t start, std::size_t most) {
    const std::size_t left = text.size() - std::min(start, text.size());
    if (left <= most) {
        return left;
    }
    return IsFirstHalfOfPair(text[start + most - 1]) ? most - 1 : most;
}

}  // namespace platform
