// The memory that the process may use, on Windows.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/Platform.h"

namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The machine's physical memory and the address space that the process can reach.
std::uint64_t SystemMemory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status) == FALSE) {
        return kNoLimit;
    }
    return std::min<std::uint64_t>(status.ullTotalPhys, status.ullTotalVirtual);
}

// The smallest memory limit of the job object that the process runs in, for the process
// or for the whole job; kNoLimit outside a job or when the job sets none.
std::uint64_t JobLimit() {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // No handle: the job of the calling process.
    if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits,
                                  sizeof limits, nullptr) == FALSE) {
        return kNoLimit;
    }
    std::uint64_t smallest = kNoLimit;
    const DWORD flags = limits.BasicLimitInformation.LimitFlags;
    if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0) {
        smallest = std::min<std::uint64_t>(smallest, limits.ProcessMemoryLimit);
    }
    if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0) {
        smallest = std::min<std::uint64_t>(smallest, limits.JobMemoryLimit);
    }
    return smallest;
}

}  // namespace

namespace platform {

std::uint64_t UsableMemory() {
    return std::min(SystemMemory(), JobLimit());
}

}  // namespace platform
