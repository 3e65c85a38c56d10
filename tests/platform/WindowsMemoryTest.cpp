// The memory that the Windows build may use, outside a job object: the machine's physical
// memory, all of it, whatever of it is in use at the moment.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/Platform.h"

namespace {

TEST(WindowsUsableMemory, OutsideAJobIsAllOfTheMachinesPhysicalMemory) {
    BOOL inJob = FALSE;
    ASSERT_NE(IsProcessInJob(GetCurrentProcess(), nullptr, &inJob), FALSE);
    if (inJob != FALSE) {
        GTEST_SKIP() << "this process runs in a job object, whose limits may bound it";
    }
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    ASSERT_NE(GlobalMemoryStatusEx(&status), FALSE);
    // A process of 64 bits reaches far more address space than any machine has memory.
    ASSERT_GT(status.ullTotalVirtual, status.ullTotalPhys);
    EXPECT_EQ(platform::UsableMemory(), static_cast<std::uint64_t>(status.ullTotalPhys));
}

}  // namespace
