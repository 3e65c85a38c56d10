// The C library's allocator on POSIX: its settings for the reply blocks, and its give-back.
#include "platform/Allocator.h"

#include <malloc.h>

#include "platform/posix/UsableCores.h"

namespace {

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

}  // namespace

namespace platform {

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
