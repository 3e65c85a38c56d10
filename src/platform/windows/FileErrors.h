// What the system's error codes mean for an attempt to open a file.
#pragma once

#include "platform/OpenResult.h"
#include "platform/windows/WindowsApi.h"

namespace platform {

// What a failed open of a file with the system's error code error comes to: kOutOfResources
// when the process or the system ran out of handles, memory or quota (the file may well be
// there, and a later open may succeed), kUnavailable for any other error.
OpenResult OpenResultOfError(DWORD error);

}  // namespace platform
