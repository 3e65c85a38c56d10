// Socket calls that Windows Sockets has and POSIX names otherwise.
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Platform.h"

int closesocket(SOCKET socket) {
    return close(socket) == 0 ? 0 : SOCKET_ERROR;
}

namespace platform {

void PrepareListeningSocket(SOCKET listeningSocket) {
    // Windows binds at once to a port whose closed connections still wait out TIME_WAIT;
    // Linux does so only with SO_REUSEADDR. On Linux it lets no second listener share the
    // port.
    int enable = 1;
    static_cast<void>(
        setsockopt(listeningSocket, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable));
}

bool IsPassingAcceptFailure() {
    switch (errno) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ETIMEDOUT:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

void EndSending(SOCKET socket) {
    static_cast<void>(shutdown(socket, SHUT_WR));
}

bool HasUnreadBytes(SOCKET socket) {
    int count = 0;
    return ioctl(socket, FIONREAD, &count) != 0 || count > 0;
}

bool SetReceiveTimeout(SOCKET socket, DWORD milliseconds) {
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(milliseconds / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

void InterruptSocket(SOCKET socket) {
    // On Linux, shutdown wakes a call blocked on the socket in another thread, a pending
    // accept included, and makes every later call on it fail; close would do neither.
    static_cast<void>(shutdown(socket, SHUT_RDWR));
}

}  // namespace platform
