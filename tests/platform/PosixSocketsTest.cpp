// What only the POSIX build does for its sockets: the start of the socket library, which
// takes only its own version and raises the open-file limit.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "platform/Platform.h"

namespace {

TEST(PosixSocketLibrary, ItsStartRaisesTheOpenFileLimitAsFarAsTheProcessMay) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    constexpr rlim_t kLowered = 256;
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= kLowered) {
        GTEST_SKIP() << "the hard open-file limit is " << before.rlim_max
                     << ": no soft limit below it leaves room for the test";
    }
    rlimit lowered = before;
    lowered.rlim_cur = kLowered;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    WSADATA data;
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    rlimit raised{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, before.rlim_max);
    static_cast<void>(WSACleanup());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

TEST(PosixSocketLibrary, ItsStartTakesOnlyTheVersionThatItHas) {
    struct Case {
        WORD version;
        bool started;
    };
    // The POSIX build stands in for version 2.2, the one that the server asks for.
    const Case cases[] = {
        {MAKEWORD(2, 2), true},  {MAKEWORD(2, 0), false}, {MAKEWORD(2, 1), false},
        {MAKEWORD(1, 1), false}, {MAKEWORD(3, 2), false},
    };
    for (const Case& c : cases) {
        WSADATA data;
        const bool started = WSAStartup(c.version, &data) == 0;
        EXPECT_EQ(started, c.started)
            << "version " << (c.version & 0xFF) << "." << (c.version >> 8);
        if (started) {
            static_cast<void>(WSACleanup());
        }
    }
    EXPECT_NE(WSAStartup(MAKEWORD(2, 2), nullptr), 0) << "no data to fill";
}

}  // namespace
