// The system's own calls: on Windows the real ones, elsewhere a small layer of our own
// that supplies the same calls, with the same names and the same results, on POSIX.
#pragma once

#ifdef _WIN32
#include "platform/windows/WindowsApi.h"
#else
#include "platform/posix/PosixApi.h"
#endif
