// The calls on open files that each system supplies to the file classes of Files.h, which
// are written once on top of them: implemented in FileCalls.cpp of each system. A file is
// held by the system's own handle (a descriptor on POSIX, a HANDLE on Windows) kept as a
// number; kNoFile stands for none.
#pragma once

#include <cstdint>
#include <string>

#include "platform/OpenResult.h"

namespace platform::filecalls {

inline constexpr std::intptr_t kNoFile = -1;

// What a file is opened for.
enum class Access {
    // Reading only.
    kRead,
    // Reading and writing, each write at the end of the file; a missing file is refused.
    kUpdate,
    // Writing only, each write at the end of the file; a missing file is made.
    kAppendOrCreate,
};

// Opens the regular disk file at a native path for access, denying others no access.
// Anything that is not a regular disk file (a folder, a device, a pipe, a socket, a
// reserved device name) is refused at once, without blocking, as unavailable. On kOpened
// sets file and size (in bytes, as measured at the open); otherwise leaves them as they
// are and says whether the file is not there to be opened (kUnavailable) or the system ran
// short of descriptors, handles or memory (kOutOfResources). On Windows, throws
// std::bad_alloc when memory for the path's wide form runs out.
OpenResult OpenRegularFile(const std::string& nativePath, Access access, std::intptr_t& file,
                           std::int64_t& size);

// Closes an open file. Never fails as far as the caller can tell.
void CloseFile(std::intptr_t file);

// Reads up to count bytes at offset into buffer, in one call of the system or a few
// (a call that a signal cuts short is made again). Returns the number of bytes read, 0 at
// the end of the file, or -1 when the read failed.
std::int64_t ReadAt(std::intptr_t file, char* buffer, std::int64_t count, std::int64_t offset);

// Appends all of text to the end of a file open for writing, in text mode (on Windows each
// "\n" reaches the file as CR LF), or nothing: when a write fails part of the way (a full
// disk), the file is cut back to sizeBefore, the size it had, so that the next line starts
// on a line of its own. Returns false when text was not written whole.
bool AppendWhole(std::intptr_t file, const std::string& text, std::int64_t sizeBefore);

}  // namespace platform::filecalls
