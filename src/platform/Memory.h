// The memory that the process may use, and the C runtime's allocator: implemented in
// Memory.cpp of each system.
#pragma once

#include <cstdint>

namespace platform {

// The memory, in bytes, that the process may really use: the smallest of the machine's
// physical memory and the limits set on the process. On POSIX those are the limit of the
// memory control group it runs in (and of every group above it) and its address-space and
// data limits; on Windows, the limits of the job object it runs in. Reads the system at
// every call. A limit that cannot be read limits nothing; throws std::bad_alloc only when
// memory runs out.
std::uint64_t UsableMemory();

// Sets up the C runtime's allocator, once, before the first reply block and before the
// threads that allocate them start: how large a block is mapped for itself, how much free
// memory a pool keeps at its top, and how many pools there are (each system's Memory.cpp
// says why each). Never fails; a setting that the allocator refuses leaves its own in place.
void PrepareReplyMemory();

// Gives back to the system what the C runtime's allocator keeps of blocks that have been
// freed, as far as it can: the memory stays resident and counted against the process's
// limits until it is given back. The one call that does so; ReplyBudget decides when.
// Takes time in proportion to the memory kept; safe for concurrent calls. Never fails.
void ReturnFreedMemory();

}  // namespace platform
