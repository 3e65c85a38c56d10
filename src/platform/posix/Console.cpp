// Standard output on POSIX: the bytes to descriptor 1.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Platform.h"

namespace {

// Waits until descriptor 1, which does not block, has room again. Returns false when it
// has failed or its reader has gone.
bool WaitForRoom() {
    pollfd output{};
    output.fd = STDOUT_FILENO;
    output.events = POLLOUT;
    for (;;) {
        const int ready = poll(&output, 1, -1);
        if (ready > 0) {
            return (output.revents & POLLOUT) != 0;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

namespace platform {

bool WriteToStandardOutput(const char* text, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = write(STDOUT_FILENO, text + done, size - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitForRoom()) {
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace platform
