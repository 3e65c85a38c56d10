#include "common/ExecutablePath.h"

#include <vector>

#include "platform/Platform.h"

std::optional<std::string> ReadExecutablePath() {
    std::vector<char> buffer(platform::kExecutablePathBufferSize, '\0');
    DWORD length = GetModuleFileNameA(nullptr, buffer.data(), platform::kExecutablePathBufferSize);
    // A length of 0 is a failure; a length of the whole buffer means the path was cut.
    if (length == 0 || length >= platform::kExecutablePathBufferSize) {
        return std::nullopt;
    }
    return std::string(buffer.data(), length);
}
