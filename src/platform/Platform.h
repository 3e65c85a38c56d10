// The platform layer: the one place that knows which operating system the server runs on.
//
// The server is written against the Windows API. On Windows this header brings in the real
// calls; elsewhere it brings in a small layer of our own that supplies the same calls, with
// the same names and the same results, on POSIX (platform/SystemApi.h). Beside those calls
// stand a few helpers of our own, one header for each concern, named as the file that
// implements it: one in each system's folder, or, for the file classes of Files.h, one
// beside the header, written once on the calls that each system supplies (FileCalls.h).
#pragma once

#include "platform/Allocator.h"
#include "platform/Console.h"
#include "platform/ExecutablePathReading.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Sockets.h"
#include "platform/StopWait.h"
#include "platform/SystemApi.h"
#include "platform/UsableMemory.h"
