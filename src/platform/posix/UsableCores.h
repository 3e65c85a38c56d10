// The cores that the process may run on, for the pool's awake threads and the allocator's
// memory pools.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <thread>

namespace platform::posix::usablecores {

// Returns the cores that the process may run on, at least one. A confined process
// (taskset, a container's processor set) may use fewer than the machine has, which
// hardware_concurrency counts. Does not fail.
inline std::size_t UsableCores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) != 0) {
        return std::max(1U, std::thread::hardware_concurrency());
    }
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&cores)));
}

}  // namespace platform::posix::usablecores
