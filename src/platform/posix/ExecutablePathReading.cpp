// The executable's full path on POSIX, in the Windows form with "\" between folders.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>

#include "platform/Platform.h"

namespace {

// The link that the system keeps to the running executable's file.
const char* const kOwnExecutable = "/proc/self/exe";

// The longest path that the file calls take, in bytes, without its terminating zero.
constexpr std::size_t kLongestPath = PATH_MAX - 1;

// True when path names the very file that the process runs: the system reports a deleted
// or replaced file, and one in memory, under a name that no longer leads to it.
bool NamesTheRunningFile(const std::string& path) {
    struct stat named {};
    struct stat running {};
    if (stat(path.c_str(), &named) != 0 || stat(kOwnExecutable, &running) != 0) {
        return false;
    }
    return named.st_dev == running.st_dev && named.st_ino == running.st_ino;
}

}  // namespace

namespace platform {

ExecutablePathReading ReadExecutablePathExactly(std::size_t roomForNames) {
    if (roomForNames >= kLongestPath) {
        return {std::string(), ExecutablePathFault::kTooLong};
    }
    // Room for the longest path accepted and one byte more: a link that fills the buffer is
    // longer than that, whether or not it was cut.
    std::string buffer(kLongestPath - roomForNames + 1, '\0');
    ssize_t length = readlink(kOwnExecutable, buffer.data(), buffer.size());
    if (length < 0 && errno == ENAMETOOLONG) {
        return {std::string(), ExecutablePathFault::kTooLong};
    }
    if (length <= 0) {
        return {std::string(), ExecutablePathFault::kUnreadable};
    }
    if (static_cast<std::size_t>(length) >= buffer.size()) {
        return {std::string(), ExecutablePathFault::kTooLong};
    }
    std::string path(buffer.data(), static_cast<std::size_t>(length));
    if (!NamesTheRunningFile(path)) {
        return {std::string(), ExecutablePathFault::kNotItsFile};
    }
    // Here "\" is an ordinary character of a name, but in the server's form it separates
    // folders: a name that holds one would be cut in two and lead to another folder.
    if (path.find('\\') != std::string::npos) {
        return {std::string(), ExecutablePathFault::kBackslashInName};
    }
    std::replace(path.begin(), path.end(), '/', '\\');
    return {path, ExecutablePathFault::kNone};
}

}  // namespace platform
