// What the process can hold at once, as the open-file limit allows (POSIX only: Windows
// sockets have no such limit). Each connection may hold its socket and, while its reply is
// built, the file it reads; the listening socket and the log file must still find theirs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "platform/Platform.h"

namespace {

// Opens descriptors until the system refuses one; returns how many it opened and closes
// them all again.
int CountFreeDescriptors() {
    std::vector<int> opened;
    for (;;) {
        int descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) {
            break;
        }
        opened.push_back(descriptor);
    }
    for (int descriptor : opened) {
        close(descriptor);
    }
    return static_cast<int>(opened.size());
}

TEST(ConnectionCapacity, LeavesEachConnectionADescriptorForItsFileBesideItsSocket) {
    constexpr rlim_t kProbeLimit = 256;
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < kProbeLimit) {
        GTEST_SKIP() << "the hard open-file limit is below " << kProbeLimit;
    }
    rlimit probe = before;
    probe.rlim_cur = kProbeLimit;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &probe), 0);
    const int open = static_cast<int>(kProbeLimit) - CountFreeDescriptors();
    // Limits a few dozen above what is open, even and odd, so that rounding shows.
    for (int extra : {20, 41, 64, 101}) {
        rlimit lowered = before;
        lowered.rlim_cur = static_cast<rlim_t>(open + extra);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const std::int32_t capacity = platform::ConnectionCapacity();
        const int free = CountFreeDescriptors();
        // Every connection with its socket and its file, and the listening socket and the
        // log file: all within the descriptors free.
        EXPECT_LE(2 * capacity + 2, free) << "with " << free << " free descriptors";
        // And the most that half of them allow, less a few kept for the rest of the process:
        // not a small fraction of what the limit allows.
        EXPECT_GT(4 * capacity, free) << "with " << free << " free descriptors";
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
