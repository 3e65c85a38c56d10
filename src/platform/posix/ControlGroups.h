// The memory limits of the control groups that the process belongs to, on Linux.
#pragma once

#include <cstdint>
#include <string>

namespace platform::posix::controlgroups {

// Returns the smallest memory limit, in bytes, of the groups that bound the process: its
// own group and every group above it, in the unified hierarchy (memory.max) and in the
// version 1 hierarchy with the memory controller (memory.limit_in_bytes). Reads the files
// below systemRoot: proc/self/mountinfo, proc/self/cgroup and the groups' files under
// their mount points; "" reads the running system's. A hierarchy that is not mounted, a
// file that is missing and a limit of "max" limit nothing; UINT64_MAX when nothing does.
// Throws std::bad_alloc only when memory runs out.
std::uint64_t MemoryLimit(const std::string& systemRoot);

}  // namespace platform::posix::controlgroups
