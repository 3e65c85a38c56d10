// The cores that the POSIX build takes as its own: those that the process may run on, which
// a confined process (taskset, a container's processor set) has fewer of than the machine.
#include "platform/posix/UsableCores.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace {

// Confines the calling thread to the first count cores of allowed, which the system reads
// for it as the process's own (sched_getaffinity of 0). Returns whether it could.
bool ConfineToFirst(const cpu_set_t& allowed, int count) {
    cpu_set_t confined;
    CPU_ZERO(&confined);
    int taken = 0;
    for (int core = 0; core < CPU_SETSIZE && taken < count; ++core) {
        if (CPU_ISSET(core, &allowed)) {
            CPU_SET(core, &confined);
            ++taken;
        }
    }
    return taken == count && sched_setaffinity(0, sizeof confined, &confined) == 0;
}

TEST(UsableCores, AreTheCoresThatTheProcessMayRunOn) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int cores = CPU_COUNT(&allowed);
    if (cores < 2) {
        GTEST_SKIP() << "this process may run on one core only: no fewer can be given to it";
    }
    EXPECT_EQ(platform::posix::usablecores::UsableCores(), static_cast<std::size_t>(cores))
        << "all it may use";
    for (int confined : {1, cores - 1}) {
        ASSERT_TRUE(ConfineToFirst(allowed, confined)) << confined;
        EXPECT_EQ(platform::posix::usablecores::UsableCores(), static_cast<std::size_t>(confined))
            << "confined to " << confined << " of " << cores;
        ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
    }
}

}  // namespace
