// The executable's full path on POSIX, in the Windows form with "\" between folders.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/Platform.h"

namespace {

// The path does not change while the process runs, so it is read once. Empty when it
// cannot be read or is longer than the system's path limit.
const std::string& ExecutablePath() {
    static const std::string path = [] {
        char buffer[PATH_MAX];
        ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
            return std::string();
        }
        std::string result(buffer, static_cast<std::size_t>(length));
        std::replace(result.begin(), result.end(), '/', '\\');
        return result;
    }();
    return path;
}

}  // namespace

DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size) {
    const std::string& path = ExecutablePath();
    if (module != nullptr || buffer == nullptr || size == 0 || path.empty()) {
        return 0;
    }
    if (path.size() >= size) {
        std::memcpy(buffer, path.data(), size - 1);
        buffer[size - 1] = '\0';
        return size;
    }
    std::memcpy(buffer, path.data(), path.size());
    buffer[path.size()] = '\0';
    return static_cast<DWORD>(path.size());
}
