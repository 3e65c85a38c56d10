// The Windows build's listening socket holds its address for its exclusive use, as Windows
// advises for servers: no other program's socket that asks to share addresses takes the
// port on a more specific address. Wine's sockets are Linux's, which let no second listener
// bind a port in use whatever the option, so under Wine only the option itself shows.
#include <gtest/gtest.h>

#include "platform/Platform.h"

namespace {

TEST(ExclusiveAddress, APreparedListeningSocketHoldsItsAddressForItsExclusiveUse) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET prepared = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(prepared, INVALID_SOCKET);
    platform::PrepareListeningSocket(prepared);
    BOOL exclusive = FALSE;
    int length = sizeof exclusive;
    EXPECT_EQ(getsockopt(prepared, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                         reinterpret_cast<char*>(&exclusive), &length),
              0);
    EXPECT_NE(exclusive, FALSE);
    static_cast<void>(closesocket(prepared));
    static_cast<void>(WSACleanup());
}

}  // namespace
