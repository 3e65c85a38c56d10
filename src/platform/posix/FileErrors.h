// What the system's error codes mean for an attempt to open a file, on POSIX.
#pragma once

#include "platform/OpenResult.h"

namespace platform {

// What a failed open or measure of a file with the error code error (an errno value) comes
// to: kOutOfResources when the process or the system ran out of descriptors or memory (the
// file may well be there, and a later open may succeed), kUnavailable for any other error.
OpenResult OpenResultOfError(int error);

}  // namespace platform
