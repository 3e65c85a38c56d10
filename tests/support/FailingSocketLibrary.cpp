// A socket library that cannot be started, linked into a test build of the server in
// place of the real start, so that the failed start can be seen from outside.
#include "platform/Platform.h"

namespace {
constexpr int kSystemNotReady = 10091;  // The Windows Sockets code WSASYSNOTREADY.
}

int WSAStartup(WORD /*versionRequested*/, LPWSADATA /*data*/) {
    return kSystemNotReady;
}

int WSACleanup() {
    return 0;
}
