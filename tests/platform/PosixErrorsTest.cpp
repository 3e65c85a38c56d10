// What the POSIX build makes of the system's error codes: for a failed open of a file, and
// for a failed accept. Neither shortage can be brought about here at will for every code,
// so the codes are given to the platform's own functions directly.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/Platform.h"
#include "platform/posix/FileErrors.h"

namespace {

struct OpenErrorCase {
    int error;
    platform::OpenResult result;
};

TEST(PosixFileErrors, AShortageOfDescriptorsOrMemoryIsNoMissingFile) {
    const OpenErrorCase cases[] = {
        // The file may well be there: the server answers 500, not 404.
        {EMFILE, platform::OpenResult::kOutOfResources},
        {ENFILE, platform::OpenResult::kOutOfResources},
        {ENOMEM, platform::OpenResult::kOutOfResources},
        // Nothing there to serve.
        {ENOENT, platform::OpenResult::kUnavailable},
        {ENOTDIR, platform::OpenResult::kUnavailable},
        {EACCES, platform::OpenResult::kUnavailable},
        {EPERM, platform::OpenResult::kUnavailable},
        {ELOOP, platform::OpenResult::kUnavailable},
        {ENAMETOOLONG, platform::OpenResult::kUnavailable},
        {EISDIR, platform::OpenResult::kUnavailable},
        {ENXIO, platform::OpenResult::kUnavailable},
        {ENODEV, platform::OpenResult::kUnavailable},
        {EIO, platform::OpenResult::kUnavailable},
    };
    for (const OpenErrorCase& c : cases) {
        EXPECT_EQ(platform::OpenResultOfError(c.error), c.result) << std::strerror(c.error);
    }
}

struct AcceptErrorCase {
    int error;
    bool passing;
};

TEST(PosixAcceptFailures, ThoseOfTheClientOrOfAShortagePassTheOthersEndTheAccepting) {
    const AcceptErrorCase cases[] = {
        // The call was cut short, or the client gave up before it was taken.
        {EINTR, true},
        {EAGAIN, true},
        {ECONNABORTED, true},
        {EPROTO, true},
        {EPERM, true},
        // Descriptors, memory or buffers ran out: a later accept can succeed.
        {EMFILE, true},
        {ENFILE, true},
        {ENOBUFS, true},
        {ENOMEM, true},
        // Errors of the network that Linux reports on the new connection through accept.
        {ETIMEDOUT, true},
        {ENETDOWN, true},
        {ENOPROTOOPT, true},
        {EHOSTDOWN, true},
        {ENONET, true},
        {EHOSTUNREACH, true},
        {EOPNOTSUPP, true},
        {ENETUNREACH, true},
        // The listening socket itself is gone or was never one: accepting again is futile.
        {EBADF, false},
        {EINVAL, false},
        {ENOTSOCK, false},
        {EFAULT, false},
    };
    for (const AcceptErrorCase& c : cases) {
        errno = c.error;
        EXPECT_EQ(platform::IsPassingAcceptFailure(), c.passing) << std::strerror(c.error);
    }
}

}  // namespace
