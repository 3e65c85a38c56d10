// The executable's full path on Windows, read with the wide-character call and kept in
// UTF-8.
#include <string>

#include "platform/Platform.h"
#include "platform/windows/WidePath.h"

namespace platform {

ExecutablePathReading ReadExecutablePathExactly(std::size_t roomForNames) {
    // Room for the system's longest path and its terminating zero: a longer path cannot be,
    // so one that fills the buffer was cut.
    std::wstring buffer(kLongestWidePath + 1, L'\0');
    const auto bufferSize = static_cast<DWORD>(buffer.size());
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), bufferSize);
    if (length == 0) {
        return {std::string(), ExecutablePathFault::kUnreadable};
    }
    if (length >= bufferSize) {
        return {std::string(), ExecutablePathFault::kTooLong};
    }
    buffer.resize(length);
    const std::wstring path = WithoutLongPrefix(buffer);
    // The system counts a path in UTF-16 units, and a program's own path, as the system
    // starts one, within MAX_PATH with its terminating zero. The server's files are opened
    // in the long-path form, where the room for the names it makes is always there.
    if (path.size() >= MAX_PATH || path.size() + roomForNames > kLongestWidePath) {
        return {std::string(), ExecutablePathFault::kTooLong};
    }
    std::string converted;
    if (!Utf8FromWide(path, converted)) {
        return {std::string(), ExecutablePathFault::kNotConvertible};
    }
    return {converted, ExecutablePathFault::kNone};
}

}  // namespace platform
