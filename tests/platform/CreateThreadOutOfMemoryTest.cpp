// CreateThread when memory runs out, in a process of its own: every allocation that it
// makes fails in turn, the first creation of whatever it sets up once included.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/Platform.h"
#include "support/FailingAllocation.h"

namespace {

constexpr DWORD kLongestWait = 30000;
// More than CreateThread makes in any of its paths, so that the last rounds fail none.
constexpr long kMostAllocationsTried = 16;

DWORD WINAPI CountStart(LPVOID parameter) {
    static_cast<std::atomic<int>*>(parameter)->fetch_add(1);
    return 0;
}

// Calls CreateThread for a suspended CountStart while only allowed allocations succeed on
// this thread. Returns the handle, or nullptr; sets escaped when an exception came out.
HANDLE CreateWhileMemoryRunsOut(long allowed, std::atomic<int>& starts, bool& escaped) {
    failingallocation::FailingScope failing(allowed);
    try {
        return CreateThread(nullptr, 0, CountStart, &starts, CREATE_SUSPENDED, nullptr);
    } catch (...) {
        escaped = true;
        return nullptr;
    }
}

TEST(CreateThreadOutOfMemory, GivesNullptrOrAThreadThatRunsWhicheverAllocationFails) {
    bool created = false;
    for (long allowed = 0; allowed <= kMostAllocationsTried; ++allowed) {
        SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
        std::atomic<int> starts{0};
        bool escaped = false;
        HANDLE thread = CreateWhileMemoryRunsOut(allowed, starts, escaped);
        EXPECT_FALSE(escaped) << "an exception left CreateThread";
        if (thread == nullptr) {
            EXPECT_EQ(starts.load(), 0);
            continue;
        }
        created = true;
        static_cast<void>(ResumeThread(thread));
        EXPECT_EQ(WaitForSingleObject(thread, kLongestWait), WAIT_OBJECT_0);
        EXPECT_EQ(starts.load(), 1);
        EXPECT_NE(CloseHandle(thread), FALSE);
    }
    EXPECT_TRUE(created) << "no thread even with every allocation allowed";
}

}  // namespace
