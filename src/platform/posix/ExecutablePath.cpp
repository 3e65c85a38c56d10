// The executable's full path on POSIX, in the Windows form with "\" between folders.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>

#include "platform/Platform.h"

namespace platform {

ExecutablePathReading ReadExecutablePathExactly() {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0) {
        return {std::string(), ExecutablePathFault::kUnreadable};
    }
    // A link that fills the whole buffer may have been cut.
    if (static_cast<std::size_t>(length) >= sizeof buffer) {
        return {std::string(), ExecutablePathFault::kTooLong};
    }
    std::string path(buffer, static_cast<std::size_t>(length));
    // Here "\" is an ordinary character of a name, but in the server's form it separates
    // folders: a name that holds one would be cut in two and lead to another folder.
    if (path.find('\\') != std::string::npos) {
        return {std::string(), ExecutablePathFault::kBackslashInName};
    }
    std::replace(path.begin(), path.end(), '/', '\\');
    return {path, ExecutablePathFault::kNone};
}

bool IsLeadByte(char /*byte*/) {
    // A path that holds the byte of "\" anywhere is refused above, inside a character of a
    // multi-byte encoding too: no byte of an accepted path hides a separator.
    return false;
}

}  // namespace platform
