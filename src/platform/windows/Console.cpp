// Standard output on Windows: UTF-16 to a console, bytes with CR LF line ends to anything
// else.
#include <algorithm>
#include <new>
#include <string>

#include "platform/Platform.h"
#include "platform/windows/ConsoleText.h"

namespace {

// The most UTF-16 units handed to the console at once: older consoles took at most 64 KiB
// in one call.
constexpr std::size_t kMostConsoleUnits = 8192;
// The most bytes handed to WriteFile at once, far within its DWORD count.
constexpr std::size_t kMostFileBytes = std::size_t{1} << 30;

bool WriteToConsole(HANDLE console, const char* text, std::size_t size) {
    const std::wstring wide = platform::ConsoleWideText(text, size);
    std::size_t done = 0;
    while (done < wide.size()) {
        const std::size_t slice = platform::ConsoleSlice(wide, done, kMostConsoleUnits);
        DWORD written = 0;
        if (WriteConsoleW(console, wide.data() + done, static_cast<DWORD>(slice), &written,
                          nullptr) == FALSE ||
            written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

bool WriteToFile(HANDLE file, const char* text, std::size_t size) {
    const std::string bytes = platform::WithCarriageReturns(text, size);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto most = static_cast<DWORD>(std::min(bytes.size() - done, kMostFileBytes));
        DWORD written = 0;
        if (WriteFile(file, bytes.data() + done, most, &written, nullptr) == FALSE ||
            written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

}  // namespace

namespace platform {

bool WriteToStandardOutput(const char* text, std::size_t size) {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return false;
    }
    try {
        // A console answers with its mode; a file or a pipe has none. Nothing of the
        // console's settings is changed.
        DWORD mode = 0;
        if (GetConsoleMode(output, &mode) != FALSE) {
            return WriteToConsole(output, text, size);
        }
        return WriteToFile(output, text, size);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace platform
