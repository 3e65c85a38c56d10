// What an attempt to open a file came to: the result that the file classes of Files.h and
// the calls of FileCalls.h share.
#pragma once

namespace platform {

// What an attempt to open a file came to.
enum class OpenResult {
    kOpened,
    // Nothing to open: the file is missing, is not a regular disk file, or may not be opened
    // for what it was asked for (for reading: nothing to serve).
    kUnavailable,
    // The system lacked what the open needs (descriptors or handles, memory): the file may
    // well be there, and a later open may succeed.
    kOutOfResources,
};

}  // namespace platform
