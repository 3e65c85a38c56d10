// The memory that the process may use, on POSIX.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/UsableMemory.h"
#include "platform/posix/ControlGroups.h"

namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The soft limit of resource, or kNoLimit when there is none.
std::uint64_t ResourceLimit(int resource) {
    struct rlimit limit {};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kNoLimit;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t PhysicalMemory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) {
        return kNoLimit;
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

}  // namespace

namespace platform {

std::uint64_t UsableMemory() {
    // A limit that says "none" (version 1 writes a huge number) is far larger than the
    // machine, so the smallest is right.
    return std::min({PhysicalMemory(), posix::controlgroups::MemoryLimit(""),
                     ResourceLimit(RLIMIT_AS), ResourceLimit(RLIMIT_DATA)});
}

}  // namespace platform
