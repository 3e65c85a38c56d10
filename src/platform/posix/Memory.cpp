// The memory the process may use, and the C library's allocator, on POSIX.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/Memory.h"
#include "platform/posix/ControlGroups.h"
#include "platform/posix/UsableCores.h"

namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The allocator's settings, all made once before the first reply block (PrepareReplyMemory):
//
// Blocks of this size and more are mapped for themselves and given back at once when freed.
// Below it they come from the allocator's pools, so that the replies of most files reuse
// memory that is already resident, where a block mapped afresh pays a page fault for every
// page it is written to. The largest value the allocator takes.
constexpr int kMapThreshold = 32 * 1024 * 1024;
// The most free memory that a pool keeps at its top after a block is freed there. A pool
// other than the first gives its top back only when a free passes this, never when asked
// to give back its free memory, so this bounds what each such pool keeps out of reach.
constexpr int kTopKept = 4 * 1024 * 1024;
// The memory pools (arenas): one for each usable core, where the allocator would make eight
// for each core of the machine. Each pool keeps up to kTopKept at its top for good, and a
// thread that finds its pool busy takes another, so more pools than cores keep more memory
// out of reach without letting more threads allocate at once.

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

void PrepareReplyMemory() {
    // Either of the first two fixes the other's value, which the allocator would otherwise
    // move with the largest block freed, so both are set. A setting that the allocator
    // refuses leaves its own in place.
    static_cast<void>(mallopt(M_MMAP_THRESHOLD, kMapThreshold));
    static_cast<void>(mallopt(M_TRIM_THRESHOLD, kTopKept));
    static_cast<void>(mallopt(M_ARENA_MAX, static_cast<int>(posix::usablecores::UsableCores())));
}

void ReturnFreedMemory() {
    static_cast<void>(malloc_trim(0));
}

}  // namespace platform
