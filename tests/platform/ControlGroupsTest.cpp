// The memory limits of control groups, read from a small system tree that each case lays
// out in a temporary folder: the process's mount table and groups, and the groups' files.
#include "platform/posix/ControlGroups.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "support/FileBytes.h"
#include "support/TemporaryFolder.h"

namespace platform::posix {
namespace {

// Expected where no group sets a limit: the files all say max, there is no file, or the hierarchy
// is not mounted. As the largest 64-bit value it gives way to a real limit when the smaller of two
// is taken.
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// One entry of a mount table, split over two literals. The fourth field is the group that the
// mount shows as its root, the fifth the folder it is mounted on, and the file system's type
// follows the lone dash. The line end closes the entry, so that cases can join mounts with +.
const std::string kUnifiedMount =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
// In version 1 the controllers stand among the last options; memory there marks the hierarchy
// whose memory.limit_in_bytes files count.
const std::string kMemoryMount =
    "35 24 0:31 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime shared:16 - cgroup "
    "cgroup rw,memory\n";
// A version 1 hierarchy without the memory controller, whose limits must not be read.
const std::string kCpuMount =
    "34 24 0:30 / /sys/fs/cgroup/cpu rw,relatime shared:15 - cgroup cgroup rw,cpu\n";
// Not a control group: an entry to pass over in front of a unified mount, and the whole table in
// the case where the groups' hierarchies are not mounted.
const std::string kProcMount =
    "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime - proc proc rw\n";

struct Case {
    const char* name;
    std::string mountinfo;
    // Lines of the form number:controllers:path. Version 2 has the number 0 and an empty list of
    // controllers, as in 0::/service.
    std::string cgroup;
    // Files below the system root and what they hold.
    std::vector<std::pair<std::string, std::string>> files;
    std::uint64_t limit;
};

// The mount's root is cut from the group's path and the rest goes below the mount point:
// /docker/c1/worker, with /docker/c1 mounted on /sys/fs/cgroup, is read at /sys/fs/cgroup/worker.
// The groups above follow up to the mount point itself, so a limit of 134217728 there counts
// although both groups below it say max.
TEST(ControlGroups, TheSmallestLimitOfTheOwnGroupAndEveryGroupAboveIt) {
    const Case cases[] = {
        {"unified, own group",
         kProcMount + kUnifiedMount,
         "0::/service\n",
         {{"/sys/fs/cgroup/service/memory.max", "268435456\n"}},
         268435456},
        {"unified, a group above is smaller",
         kUnifiedMount,
         "0::/slice/service\n",
         {{"/sys/fs/cgroup/slice/service/memory.max", "max\n"},
          {"/sys/fs/cgroup/slice/memory.max", "1048576\n"}},
         1048576},
        {"unified, max everywhere",
         kUnifiedMount,
         "0::/slice/service\n",
         {{"/sys/fs/cgroup/slice/service/memory.max", "max\n"},
          {"/sys/fs/cgroup/slice/memory.max", "max\n"}},
         kNone},
        {"unified, mounted from a group above, as in a container",
         "40 30 0:26 /docker/c1 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
         "0::/docker/c1/worker\n",
         {{"/sys/fs/cgroup/worker/memory.max", "536870912\n"},
          {"/sys/fs/cgroup/memory.max", "max\n"}},
         536870912},
        // A container's own group is the root of the hierarchy it sees.
        {"unified, the own group is the root, as in a container",
         "40 30 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         "0::/\n",
         {{"/sys/fs/cgroup/memory.max", "201326592\n"}},
         201326592},
        {"unified, only the root of the own path holds a limit",
         kUnifiedMount,
         "0::/slice/service\n",
         {{"/sys/fs/cgroup/slice/service/memory.max", "max\n"},
          {"/sys/fs/cgroup/slice/memory.max", "max\n"},
          {"/sys/fs/cgroup/memory.max", "134217728\n"}},
         134217728},
        {"version 1, the own group is the root, as in a container",
         "41 30 0:31 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
         "9:memory:/\n",
         {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "67108864\n"}},
         67108864},
        {"version 1, the memory hierarchy only",
         kCpuMount + kMemoryMount,
         "5:cpu:/other\n4:memory:/jobs/web\n",
         {{"/sys/fs/cgroup/cpu/other/memory.limit_in_bytes", "4096\n"},
          {"/sys/fs/cgroup/memory/jobs/web/memory.limit_in_bytes", "9223372036854771712\n"},
          {"/sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "402653184\n"}},
         402653184},
        {"version 1, controllers mounted together",
         "36 24 0:32 / /sys/fs/cgroup/mixed rw - cgroup cgroup rw,cpu,memory\n",
         "3:cpu,memory:/web\n",
         {{"/sys/fs/cgroup/mixed/web/memory.limit_in_bytes", "8192\n"}},
         8192},
        {"both hierarchies, the smaller wins",
         kUnifiedMount + kMemoryMount,
         "4:memory:/web\n0::/web\n",
         {{"/sys/fs/cgroup/web/memory.max", "999999\n"},
          {"/sys/fs/cgroup/memory/web/memory.limit_in_bytes", "888888\n"}},
         888888},
        {"in a group of a hierarchy that is not mounted",
         kProcMount,
         "0::/web\n4:memory:/web\n",
         {},
         kNone},
        {"no file holds a limit", kUnifiedMount, "0::/web\n", {}, kNone},
    };
    for (const Case& c : cases) {
        // A new tree for each case, so that no limit file of an earlier one can lower the next
        // result.
        TemporaryFolder root;
        WriteBytes(root.Path() / "proc/self/mountinfo", c.mountinfo);
        WriteBytes(root.Path() / "proc/self/cgroup", c.cgroup);
        for (const auto& [path, content] : c.files) {
            // The leading slash has to go: operator/ with an absolute path on its right drops the
            // left side, and the file would land in the system's own /sys/fs/cgroup.
            WriteBytes(root.Path() / path.substr(1), content);
        }
        EXPECT_EQ(controlgroups::MemoryLimit(root.Path().string()), c.limit) << c.name;
    }
}

}  // namespace
}  // namespace platform::posix
