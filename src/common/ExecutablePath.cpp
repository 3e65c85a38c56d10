#include "common/ExecutablePath.h"

#include <vector>

#include "platform/Platform.h"

namespace {

std::optional<std::string> QueryExecutablePath() {
    std::vector<char> buffer(platform::kExecutablePathBufferSize, '\0');
    DWORD length = GetModuleFileNameA(nullptr, buffer.data(), platform::kExecutablePathBufferSize);
    // A length of 0 is a failure; a length of the whole buffer means the path was cut.
    if (length == 0 || length >= platform::kExecutablePathBufferSize) {
        return std::nullopt;
    }
    return std::string(buffer.data(), length);
}

}  // namespace

const std::optional<std::string>& ReadExecutablePath() {
    // The path cannot change while the process runs, and every log line and every request
    // asks for it: it is read once.
    static const std::optional<std::string> path = QueryExecutablePath();
    return path;
}
