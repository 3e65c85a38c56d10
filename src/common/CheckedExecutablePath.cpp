#include "common/CheckedExecutablePath.h"

#include "platform/Platform.h"

namespace {

struct CheckedPath {
    std::optional<std::string> path;
    std::string problem;
};

// Returns why the path cannot be used, in plain words, for a fault other than kNone.
const char* Reason(platform::ExecutablePathFault fault) {
    switch (fault) {
        case platform::ExecutablePathFault::kTooLong:
            return "the path of its executable is too long for the system's path limit";
        case platform::ExecutablePathFault::kNotConvertible:
            return "the path of its executable holds characters that have no exact form in "
                   "UTF-8";
        case platform::ExecutablePathFault::kBackslashInName:
            return "a name in the path of its executable holds a backslash";
        case platform::ExecutablePathFault::kNotItsFile:
            return "the path of its executable names no file that is the running executable "
                   "(it was deleted or replaced, or it runs from memory)";
        default:
            return "the system does not report the path of its executable";
    }
}

const CheckedPath& Checked() {
    // The path cannot change while the process runs, and every log line and every request
    // asks for it: it is read and checked once.
    static const CheckedPath checked = [] {
        platform::ExecutablePathReading reading =
            platform::ReadExecutablePathExactly(kLongestOwnFileName);
        CheckedPath result;
        if (reading.fault == platform::ExecutablePathFault::kNone) {
            result.path = reading.path;
        } else {
            result.problem = std::string("unable to find the server's own folders: ") +
                             Reason(reading.fault) +
                             "; no file will be served and no log file written.";
        }
        return result;
    }();
    return checked;
}

}  // namespace

const std::optional<std::string>& ReadExecutablePath() {
    return Checked().path;
}

const std::string& ExecutablePathProblem() {
    return Checked().problem;
}
