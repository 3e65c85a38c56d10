// The memory that the process may use: implemented in UsableMemory.cpp of each system.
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

}  // namespace platform
