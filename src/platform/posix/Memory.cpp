// The memory the process may use, and the C library's allocator, on POSIX.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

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

// One mounted control-group hierarchy: where it is mounted, and which group its root is.
struct Hierarchy {
    std::string mountPoint;
    std::string root;
};

// Splits text at runs of blanks.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> words;
    std::string word;
    while (stream >> word) {
        words.push_back(word);
    }
    return words;
}

// Returns true when list, a comma-separated list, holds item.
bool ListHolds(const std::string& list, const std::string& item) {
    std::istringstream stream(list);
    std::string entry;
    while (std::getline(stream, entry, ',')) {
        if (entry == item) {
            return true;
        }
    }
    return false;
}

// Finds in mountinfo, the mount table of the process, the unified hierarchy (version 2),
// or the version 1 hierarchy that holds the memory controller. Returns false when it is
// not mounted.
bool FindHierarchy(const std::string& mountinfo, bool unified, Hierarchy& found) {
    std::ifstream mounts(mountinfo);
    std::string line;
    while (std::getline(mounts, line)) {
        // The fields after " - " are the file system's type, its source and its options.
        std::size_t separator = line.find(" - ");
        if (separator == std::string::npos) {
            continue;
        }
        std::vector<std::string> fields = Words(line.substr(0, separator));
        std::vector<std::string> system = Words(line.substr(separator + 3));
        if (fields.size() < 5 || system.size() < 3) {
            continue;
        }
        bool matches = unified ? system[0] == "cgroup2"
                               : system[0] == "cgroup" && ListHolds(system[2], "memory");
        if (matches) {
            found.root = fields[3];
            found.mountPoint = fields[4];
            return true;
        }
    }
    return false;
}

// Returns the path, within its hierarchy, of the group that the process belongs to as the
// file cgroup lists its groups: of the unified hierarchy, or of the version 1 hierarchy
// with the memory controller. Empty when the process belongs to none.
std::string OwnGroup(const std::string& cgroup, bool unified) {
    std::ifstream groups(cgroup);
    std::string line;
    while (std::getline(groups, line)) {
        // "hierarchy-ID:controllers:path"; the unified hierarchy has no controllers here.
        std::size_t first = line.find(':');
        std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        std::string controllers = line.substr(first + 1, second - first - 1);
        if (unified ? controllers.empty() : ListHolds(controllers, "memory")) {
            return line.substr(second + 1);
        }
    }
    return std::string();
}

// Reads a limit in bytes from a control group's file. Returns kNoLimit when the file is
// missing, says "max" or holds no number.
std::uint64_t ReadLimit(const std::string& path) {
    std::ifstream file(path);
    std::uint64_t limit = 0;
    if (!(file >> limit)) {
        return kNoLimit;
    }
    return limit;
}

// The smallest limit that file names in the process's own group and in every group above
// it up to the hierarchy's root, since each of them bounds the process, as the files below
// systemRoot show them. kNoLimit when the hierarchy is not mounted or the process is in
// none of its groups.
std::uint64_t GroupLimit(const std::string& systemRoot, bool unified, const std::string& file) {
    Hierarchy hierarchy;
    std::string group = OwnGroup(systemRoot + "/proc/self/cgroup", unified);
    if (group.empty() || !FindHierarchy(systemRoot + "/proc/self/mountinfo", unified, hierarchy)) {
        return kNoLimit;
    }
    // A hierarchy mounted from a group below its root (as in a container) shows that group.
    if (hierarchy.root != "/" && group.compare(0, hierarchy.root.size(), hierarchy.root) == 0) {
        group = group.substr(hierarchy.root.size());
    }
    std::uint64_t smallest = kNoLimit;
    for (;;) {
        smallest =
            std::min(smallest, ReadLimit(systemRoot + hierarchy.mountPoint + group + "/" + file));
        std::size_t slash = group.rfind('/');
        if (slash == std::string::npos || group.empty()) {
            return smallest;
        }
        group.erase(slash);
    }
}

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

namespace platform::posix::controlgroups {

std::uint64_t MemoryLimit(const std::string& systemRoot) {
    return std::min(GroupLimit(systemRoot, true, "memory.max"),
                    GroupLimit(systemRoot, false, "memory.limit_in_bytes"));
}

}  // namespace platform::posix::controlgroups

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
