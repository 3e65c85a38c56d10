// The memory limits of the control groups that the process belongs to, on Linux: read from
// the mount table, the process's list of groups and the groups' own files.
#include "platform/posix/ControlGroups.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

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

}  // namespace

namespace platform::posix::controlgroups {

std::uint64_t MemoryLimit(const std::string& systemRoot) {
    return std::min(GroupLimit(systemRoot, true, "memory.max"),
                    GroupLimit(systemRoot, false, "memory.limit_in_bytes"));
}

}  // namespace platform::posix::controlgroups
