// What the Windows build makes of the system's error codes for a failed accept. The
// shortages cannot be brought about here at will, so the codes are given to the platform's
// own function directly.
#include <gtest/gtest.h>

#include "platform/Platform.h"

namespace {

struct AcceptErrorCase {
    int error;
    bool passing;
};

TEST(WindowsAcceptFailures, ThoseOfTheClientOrOfAShortagePassTheOthersEndTheAccepting) {
    const AcceptErrorCase cases[] = {
        // The client gave up before it was taken, or the call was cut short.
        {WSAECONNRESET, true},
        {WSAECONNABORTED, true},
        {WSAEINTR, true},
        {WSAEINPROGRESS, true},
        {WSAEWOULDBLOCK, true},
        // Sockets, memory or buffers ran out: a later accept can succeed.
        {WSAEMFILE, true},
        {WSAENOBUFS, true},
        {WSA_NOT_ENOUGH_MEMORY, true},
        // The network failed for a while.
        {WSAENETDOWN, true},
        {WSAENETUNREACH, true},
        {WSAEHOSTUNREACH, true},
        {WSAETIMEDOUT, true},
        // The listening socket itself is gone, was never one, or was interrupted for the
        // stop: accepting again is futile.
        {WSAENOTSOCK, false},
        {WSAEINVAL, false},
        {WSAEFAULT, false},
        {WSAEOPNOTSUPP, false},
        {WSANOTINITIALISED, false},
        {WSA_OPERATION_ABORTED, false},
    };
    for (const AcceptErrorCase& c : cases) {
        WSASetLastError(c.error);
        EXPECT_EQ(platform::IsPassingAcceptFailure(), c.passing) << c.error;
    }
}

}  // namespace
