// The C runtime's allocator: its settings and its one give-back call, implemented in
// Allocator.cpp of each system.
#pragma once

namespace platform {

// Sets up the C runtime's allocator, once, before the first reply block and before the
// threads that allocate them start: how large a block is mapped for itself, how much free
// memory a pool keeps at its top, and how many pools there are (each system's Allocator.cpp
// says why each). Never fails; a setting that the allocator refuses leaves its own in place.
void PrepareReplyMemory();

// Gives back to the system what the C runtime's allocator keeps of blocks that have been
// freed, as far as it can: the memory stays resident and counted against the process's
// limits until it is given back. The one call that does so; ReplyBudget decides when.
// Takes time in proportion to the memory kept; safe for concurrent calls. Never fails.
void ReturnFreedMemory();

}  // namespace platform
