// The real Windows API, as the server uses it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <ctime>

// Keeps a function out of line, so that its stack frame is entered only when it is called
// (MinGW-w64 is GCC).
#define PLATFORM_NOINLINE __attribute__((noinline))
