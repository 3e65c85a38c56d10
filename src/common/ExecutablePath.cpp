#include "common/ExecutablePath.h"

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
            return "the path of its executable is longer than the system's path limit";
        case platform::ExecutablePathFault::kNotInCodePage:
            return "the path of its executable holds characters that the system's code page "
                   "cannot show";
        case platform::ExecutablePathFault::kBackslashInName:
            return "a name in the path of its executable holds a backslash";
        default:
            return "the system does not report the path of its executable";
    }
}

const CheckedPath& Checked() {
    // The path cannot change while the process runs, and every log line and every request
    // asks for it: it is read and checked once.
    static const CheckedPath checked = [] {
        platform::ExecutablePathReading reading = platform::ReadExecutablePathExactly();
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
