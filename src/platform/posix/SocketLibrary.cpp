// Starting and releasing the socket library on POSIX.
//
// POSIX sockets need no library start, but two process-wide settings make them behave
// as the server expects of Windows Sockets, so they are made here, once, at start.
#include <sys/resource.h>

#include <csignal>

#include "platform/Platform.h"

namespace {

constexpr WORD kSupportedVersion = MAKEWORD(2, 2);
constexpr int kVersionNotSupported = 10092;  // The Windows Sockets code WSAVERNOTSUPPORTED.

// A send to a connection that the peer has reset raises SIGPIPE, which would end the
// whole process; on Windows it only fails that send.
void IgnoreBrokenPipes() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    static_cast<void>(sigaction(SIGPIPE, &action, nullptr));
}

// Every connection holds a descriptor. The usual soft limit of 1024 would cap the
// connections served at once far below what Windows allows, so it is raised to the hard
// limit.
void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
        return;
    }
    limit.rlim_cur = limit.rlim_max;
    static_cast<void>(setrlimit(RLIMIT_NOFILE, &limit));
}

}  // namespace

int WSAStartup(WORD versionRequested, LPWSADATA data) {
    if (versionRequested != kSupportedVersion || data == nullptr) {
        return kVersionNotSupported;
    }
    *data = WSADATA{};
    data->wVersion = kSupportedVersion;
    data->wHighVersion = kSupportedVersion;
    IgnoreBrokenPipes();
    RaiseOpenFileLimit();
    return 0;
}

int WSACleanup() {
    return 0;
}
