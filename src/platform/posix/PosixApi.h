// The Windows calls that the server is written against, supplied on POSIX.
//
// Each call keeps its Windows name, arguments and results, so that the code above this
// layer reads the same on both systems. Only the calls and constants that the server uses
// are here.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>

// Windows names are kept as they are on purpose: this file stands in for <windows.h>.
// NOLINTBEGIN(readability-identifier-naming, bugprone-reserved-identifier)

#define WINAPI

// Keeps a function out of line, so that its stack frame is entered only when it is called.
#define PLATFORM_NOINLINE __attribute__((noinline))

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LPVOID = void*;
using HANDLE = void*;
using SOCKET = int;
using errno_t = int;
using __time64_t = std::int64_t;
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};
using LPWSADATA = WSADATA*;

inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;
inline constexpr int SD_BOTH = SHUT_RDWR;
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;
inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;

inline constexpr WORD MAKEWORD(BYTE low, BYTE high) {
    return static_cast<WORD>(low | (high << 8));
}

// Starts the socket library for the given version. Returns 0, or an error code when the
// version is not 2.2.
int WSAStartup(WORD versionRequested, LPWSADATA data);
// Releases the socket library. Returns 0.
int WSACleanup();
// Closes a socket. Returns 0, or SOCKET_ERROR.
int closesocket(SOCKET socket);

// Creates a thread that runs routine(parameter); with CREATE_SUSPENDED it waits until
// ResumeThread. Returns its handle, or nullptr when no thread could be created (threads or
// memory ran out); never throws. The routine runs on one operating-system thread from start
// to end, but that thread comes from a pool (IdleThreadPool.h): a thread whose routine has
// returned is reused for a later one, and its thread-local state carries over to it.
// stackSize is not used: every thread of the pool has the stack that the system gives a
// new thread.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, std::size_t stackSize,
                    LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD creationFlags,
                    DWORD* threadId);
// Lets a suspended thread run. Returns the previous suspend count, or (DWORD)-1.
DWORD ResumeThread(HANDLE thread);
// Creates an unnamed mutex, owned by the calling thread when initialOwner is TRUE (as if
// it had waited for it) and by no thread otherwise. Unlike a Windows mutex it is not
// recursive: its owner must release it before waiting for it again. Returns its handle,
// or nullptr.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, const char* name);
// Waits until a mutex is owned by the caller or a thread has ended. Returns WAIT_OBJECT_0,
// WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Releases a mutex that the caller owns. Returns TRUE, or FALSE.
BOOL ReleaseMutex(HANDLE mutex);
// Releases a thread or mutex handle; a thread goes on running. Returns TRUE, or FALSE.
BOOL CloseHandle(HANDLE handle);
// Suspends the calling thread for the given time.
void Sleep(DWORD milliseconds);

// Writes value in the given radix into buffer. Returns 0, or an error code when the buffer
// is too small or an argument is invalid.
errno_t _itoa_s(int value, char* buffer, std::size_t size, int radix);
// Returns the current calendar time, and stores it where time points unless it is nullptr.
__time64_t _time64(__time64_t* time);
// Breaks a calendar time into local calendar fields. Returns 0, or an error code.
errno_t _localtime64_s(std::tm* result, const __time64_t* time);

// NOLINTEND(readability-identifier-naming, bugprone-reserved-identifier)
