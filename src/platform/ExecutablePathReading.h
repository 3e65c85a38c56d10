// The path of the running executable, read and checked at each call: implemented in
// ExecutablePathReading.cpp of each system.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Why the path of the running executable cannot lead the server to its own folders.
enum class ExecutablePathFault {
    kNone,
    // The system does not report the path.
    kUnreadable,
    // The path, or a path that the server makes from it, would pass the system's path
    // limit: it would be read cut short, or the server's own files would be out of reach.
    kTooLong,
    // A character of the path has no exact form in the server's UTF-8: it would be read as
    // another character and name another folder.
    kNotConvertible,
    // A name in the path holds "\", which the server's own form takes for a separator.
    kBackslashInName,
    // The path names no file that is the running executable: the file was deleted or
    // replaced after the start, or the executable runs from memory.
    kNotItsFile,
};

// The path of the running executable as ReadExecutablePathExactly finds it.
struct ExecutablePathReading {
    // The full path in the server's own form, in UTF-8 with "\" between folders; empty on a
    // fault.
    std::string path;
    ExecutablePathFault fault = ExecutablePathFault::kUnreadable;
};

// Reads the full path of the running executable and checks that the server's own form of
// it names the executable exactly: read whole, every character kept as it is, every "\" in
// it a separator between folders, and the file at it the running executable. The path
// must also leave room for the names that the server makes from it: a path up to
// roomForNames bytes longer than it must still fit the system's path limit. Asks the
// system at every call. A path that does not pass comes back empty, with the fault that
// stopped it; throws only when memory runs out.
ExecutablePathReading ReadExecutablePathExactly(std::size_t roomForNames);

}  // namespace platform
