// The socket helpers of Sockets.h on POSIX, and closesocket, the Windows Sockets call that
// POSIX names close.
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/Platform.h"

int closesocket(SOCKET socket) {
    return close(socket) == 0 ? 0 : SOCKET_ERROR;
}

namespace {

// Descriptors kept aside beyond those open at the start: the listening socket, the log
// file while a line is appended, and a few for the runtime (a sanitizer's report, the
// name service that the address lookup reads).
constexpr long kReservedDescriptors = 8;
// Beyond this many, threads and their stacks run out long before descriptors do.
constexpr long kMostConnections = 1L << 20;

// Returns how many descriptors the process has open, or 3 (the standard streams) when that
// cannot be learnt.
long CountOpenDescriptors() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return 3;
    }
    long count = 0;
    while (const dirent* item = readdir(folder)) {
        count += item->d_name[0] != '.' ? 1 : 0;
    }
    static_cast<void>(closedir(folder));
    // The folder's own descriptor was counted too, and is closed now.
    return std::max(count - 1, 3L);
}

// Sets the socket's time-out option (SO_RCVTIMEO or SO_SNDTIMEO) to milliseconds. Returns
// false when it cannot be set.
bool SetTimeout(SOCKET socket, int option, DWORD milliseconds) {
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(milliseconds / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return setsockopt(socket, SOL_SOCKET, option, &timeout, sizeof timeout) == 0;
}

// The first port that every user may bind in this network namespace, as the system sets it;
// the traditional 1024 when it cannot be read.
int FirstUnprivilegedPort() {
    constexpr int kTraditional = 1024;
    std::ifstream setting("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int port = kTraditional;
    return setting >> port ? port : kTraditional;
}

// The path of the running executable, for a command that the operator may copy; a
// description of it when the system does not say.
std::string OwnExecutable() {
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
        return "the executable";
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

namespace platform {

std::string BindFailureReason(std::int32_t port) {
    const int error = errno;
    const std::string portText = "port " + std::to_string(port);
    if (error == EADDRINUSE) {
        return portText + " is in use by another program";
    }
    const int firstUnprivileged = FirstUnprivilegedPort();
    if ((error == EACCES || error == EPERM) && port < firstUnprivileged) {
        return "this user may not bind ports below " + std::to_string(firstUnprivileged) + ", " +
               portText + " among them: run the server as root, or let it bind them with '" +
               "setcap cap_net_bind_service=+ep " + OwnExecutable() + "' run as root";
    }
    return "the system says: " + std::generic_category().message(error);
}

void PrepareListeningSocket(SOCKET listeningSocket) {
    // Windows binds at once to a port whose closed connections still wait out TIME_WAIT;
    // Linux does so only with SO_REUSEADDR. On Linux it lets no second listener share the
    // port.
    int enable = 1;
    static_cast<void>(
        setsockopt(listeningSocket, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable));
}

void PrepareBoundedAccepts(SOCKET listeningSocket) {
    // A socket that accept returns is blocking whatever the listening socket is (Linux's
    // accepted sockets do not take its status flags).
    const int flags = fcntl(listeningSocket, F_GETFL);
    if (flags >= 0) {
        static_cast<void>(fcntl(listeningSocket, F_SETFL, flags | O_NONBLOCK));
    }
}

SOCKET AcceptWithin(SOCKET listeningSocket, DWORD milliseconds, bool& nothingCame) {
    nothingCame = false;
    SOCKET accepted = accept(listeningSocket, nullptr, nullptr);
    if (accepted != INVALID_SOCKET || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        return accepted;
    }
    if (!WaitUntilReadable(listeningSocket, milliseconds)) {
        nothingCame = true;
        return INVALID_SOCKET;
    }
    accepted = accept(listeningSocket, nullptr, nullptr);
    // The client that the wait saw may have gone again before the accept took it.
    nothingCame = accepted == INVALID_SOCKET && (errno == EAGAIN || errno == EWOULDBLOCK);
    return accepted;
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

bool HasBeenReset(SOCKET socket) {
    // Nothing is asked for: the system reports a hang-up, which a reset brings, as long as
    // this side has not ended its own sending, and an error. The end of the peer's sending
    // alone brings neither.
    pollfd gone{socket, 0, 0};
    return poll(&gone, 1, 0) == 1 && (gone.revents & (POLLHUP | POLLERR)) != 0;
}

bool SetReceiveTimeout(SOCKET socket, DWORD milliseconds) {
    return SetTimeout(socket, SO_RCVTIMEO, milliseconds);
}

bool SetSendTimeout(SOCKET socket, DWORD milliseconds) {
    return SetTimeout(socket, SO_SNDTIMEO, milliseconds);
}

// A blocking send that runs into SO_SNDTIMEO returns what it has handed over so far.
const bool kTimedOutSendKeepsTheSocket = true;

int SendPiece(SOCKET socket, const char* data, int length) {
    for (;;) {
        auto count = send(socket, data, static_cast<std::size_t>(length), 0);
        if (count > 0) {
            return static_cast<int>(count);
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;  // The time-out passed with nothing taken.
        }
        if (count == 0 || errno != EINTR) {
            return SOCKET_ERROR;
        }
    }
}

std::int32_t UnacknowledgedBytes(SOCKET socket) {
    int count = 0;
    return ioctl(socket, SIOCOUTQ, &count) == 0 ? count : 0;
}

bool WaitUntilReadable(SOCKET socket, DWORD milliseconds) {
    pollfd readable{socket, POLLIN, 0};
    return poll(&readable, 1, static_cast<int>(std::min<DWORD>(milliseconds, INT_MAX))) != 0;
}

std::int32_t ConnectionCapacity() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return static_cast<std::int32_t>(kMostConnections);
    }
    long spare = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, kMostConnections * 2)) -
                 CountOpenDescriptors() - kReservedDescriptors;
    // Each connection holds its socket and, while its reply is built, the file it reads.
    return static_cast<std::int32_t>(std::clamp(spare / 2, 1L, kMostConnections));
}

void InterruptSocket(SOCKET socket) {
    // On Linux, shutdown wakes a call blocked on the socket in another thread, a pending
    // accept included, and makes every later call on it fail; close would do neither.
    static_cast<void>(shutdown(socket, SHUT_RDWR));
}

}  // namespace platform
