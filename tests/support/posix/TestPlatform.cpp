/*
 * Gives tests a POSIX way, in places Linux only, to shape and inspect the process they run in:
 * sockets, files, descriptors, memory and standard input. The free functions ask the system or set
 * one thing and return. The classes work by scope: a constructor changes a process-wide resource
 * and keeps what was there, and the destructor puts it back from those fields. A constructor that
 * cannot make its change returns quietly, so callers must look at the object's fields. Limits are
 * changed through the soft value alone, because an unprivileged process could not raise a lowered
 * hard limit again.
 */
#include "support/TestPlatform.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace testplatform {

namespace {

// Few enough that the test opens them quickly, more than a test process holds open.
constexpr rlim_t kLoweredLimit = 256;

}  // namespace

// Fails if anything already exists at the path, since mkfifo does not replace it.
bool MakeNamedPipe(const std::filesystem::path& path) {
    return mkfifo(path.c_str(), S_IRUSR | S_IWUSR) == 0;
}

bool NamesMayHoldColons() {
    return true;
}

// Call this before connecting: the segment size is announced to the peer during the handshake.
// Both settings are best effort, and a refusal is not reported.
void NarrowReceiving(SOCKET socket, int bufferBytes, int segmentBytes) {
    static_cast<void>(setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes));
    static_cast<void>(
        setsockopt(socket, IPPROTO_TCP, TCP_MAXSEG, &segmentBytes, sizeof segmentBytes));
}

// Reads errno, so it must follow the failed receive directly, before another call overwrites it. A
// non-blocking socket with nothing to read gives the same codes.
bool ReceiveTimedOut() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Tries each descriptor the process has open; getpeername fails for those that are not connected
// sockets, which skips them. Only IPv4 peers match, and peerPort is in host byte order. The result
// is the descriptor itself and not a duplicate, so closing it closes it for its other users too.
SOCKET SocketConnectedTo(std::uint16_t peerPort) {
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int descriptor = std::atoi(item.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == peerPort) {
            return descriptor;
        }
    }
    return INVALID_SOCKET;
}

bool SetSendBuffer(SOCKET socket, int bytes) {
    // Linux doubles what it is given, to leave room for its own bookkeeping.
    int asked = bytes / 2 + 1;
    // The forced option may pass the system's maximum but needs privilege; the plain one is
    // silently capped. That is why success is judged by reading the size back. For 1001 bytes, 501
    // is asked and 1002 is held.
    if (setsockopt(socket, SOL_SOCKET, SO_SNDBUFFORCE, &asked, sizeof asked) != 0) {
        static_cast<void>(setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked));
    }
    int held = 0;
    socklen_t length = sizeof held;
    return getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &held, &length) == 0 && held >= bytes;
}

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
    struct rlimit limit {};
    // A hard limit below the wanted size leaves no room for the soft one, so nothing is changed.
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
        (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < bytes)) {
        return;
    }
    before = limit.rlim_cur;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    // A write past the limit raises SIGXFSZ, which would end the process; ignored, the
    // write fails with EFBIG instead.
    static_cast<void>(signal(SIGXFSZ, SIG_IGN));
    // Comes after the signal is ignored, so no write meets the new limit while the signal could
    // still end the process.
    set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit() {
    struct rlimit limit {};
    // The limit is read again so that the hard value is passed back as it stands.
    if (set && getrlimit(RLIMIT_FSIZE, &limit) == 0) {
        limit.rlim_cur = static_cast<rlim_t>(before);
        static_cast<void>(setrlimit(RLIMIT_FSIZE, &limit));
    }
    static_cast<void>(signal(SIGXFSZ, SIG_DFL));
}

std::size_t LongestPath() {
    // PATH_MAX counts the terminating null: 4096 leaves 4095 characters.
    return PATH_MAX - 1;
}

std::size_t OpenHandles() {
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    // The folder's own descriptor was among them, and is closed now.
    return error || count == 0 ? 0 : count - 1;
}

// Gives the hard limit, up to which the process may raise its own soft one. The largest value
// means that no bound is known.
std::uint64_t MostOpenDescriptors() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(limit.rlim_max);
}

DescriptorsUsedUp::DescriptorsUsedUp() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    limitBefore = limit.rlim_cur;
    if (limit.rlim_cur > kLoweredLimit) {
        limit.rlim_cur = kLoweredLimit;
        static_cast<void>(setrlimit(RLIMIT_NOFILE, &limit));
    }
    // A limit of 256 allows descriptors 0 to 255, so the 257th open must fail at the latest. With
    // only 0 to 2 in use, 253 opens succeed and the next one fails. The loop is bounded in case
    // the limit could not be lowered.
    for (rlim_t index = 0; index <= kLoweredLimit; ++index) {
        int descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) {
            // EMFILE means this process's own limit was met; other failures do not count.
            usedUp = errno == EMFILE;
            return;
        }
        held.push_back(descriptor);
    }
}

DescriptorsUsedUp::~DescriptorsUsedUp() {
    for (int descriptor : held) {
        static_cast<void>(close(descriptor));
    }
    struct rlimit limit {};
    if (limitBefore != 0 && getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = static_cast<rlim_t>(limitBefore);
        static_cast<void>(setrlimit(RLIMIT_NOFILE, &limit));
    }
}

namespace {

// The smallest limit named in file in the group at path of a hierarchy mounted at folder,
// and in every group above it.
std::uint64_t SmallestLimitAbove(const std::string& folder, std::filesystem::path path,
                                 const char* file) {
    std::uint64_t smallest = UINT64_MAX;
    for (;;) {
        std::ifstream limit(folder + path.string() + "/" + file);
        std::uint64_t bytes = 0;
        // Version 2 writes the word "max" where there is no limit. It does not parse as a number,
        // so that group is passed over, as is one whose file cannot be opened.
        if (limit >> bytes) {
            smallest = std::min(smallest, bytes);
        }
        // The root is its own parent, and so is an empty path, which ends the climb. For /a/b the
        // groups read are /a/b, /a and /.
        if (path == path.parent_path()) {
            return smallest;
        }
        path = path.parent_path();
    }
}

int ResourceOf(MemoryLimit::Kind kind) {
    return kind == MemoryLimit::Kind::kData ? RLIMIT_DATA : RLIMIT_AS;
}

}  // namespace

std::uint64_t MemoryBeyondOwnLimits() {
    std::uint64_t smallest = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                             static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    // Each line names a hierarchy, its controllers and the process's group in it: no
    // controllers for the unified hierarchy (version 2).
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        std::size_t first = line.find(':');
        std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        // "4:memory:/a" gives "memory" and "/a"; "0::/a" gives no controllers and "/a".
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        // In the other branch, commas are put round the list so that "cpu,memory" matches but a
        // longer name containing "memory" does not.
        if (controllers.empty()) {
            smallest =
                std::min(smallest, SmallestLimitAbove("/sys/fs/cgroup", group, "memory.max"));
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            smallest = std::min(smallest, SmallestLimitAbove("/sys/fs/cgroup/memory", group,
                                                             "memory.limit_in_bytes"));
        }
    }
    return smallest;
}

MemoryLimit::MemoryLimit(std::uint64_t headroom, Kind kind) : limitKind(kind) {
    struct rlimit limit {};
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    // The first number in statm is the size of the whole address space, in pages.
    if (!(statm >> pages) || getrlimit(ResourceOf(kind), &limit) != 0) {
        return;
    }
    // Above the whole address space in use, which holds every private mapping.
    auto inUse = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    before = static_cast<std::uintptr_t>(limit.rlim_cur);
    // With 5000 pages of 4096 bytes in use and a headroom of 1000000, the limit is 21480000. For
    // kData the base is still the whole address space, so the real room can be larger than the
    // headroom.
    limit.rlim_cur = static_cast<rlim_t>(inUse + headroom);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) {
        return;
    }
    if (setrlimit(ResourceOf(kind), &limit) == 0) {
        // Set only once the limit is in force; the destructor takes a nonzero value as the sign
        // that there is something to restore.
        bytes = inUse + headroom;
    }
}

MemoryLimit::~MemoryLimit() {
    struct rlimit limit {};
    if (bytes != 0 && getrlimit(ResourceOf(limitKind), &limit) == 0) {
        limit.rlim_cur = static_cast<rlim_t>(before);
        static_cast<void>(setrlimit(ResourceOf(limitKind), &limit));
    }
}

StandardInputPipe::StandardInputPipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return;
    }
    // Asks for a copy numbered 3 or higher, so that it never takes a standard stream's place.
    const int saved = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0 || dup2(ends[0], STDIN_FILENO) < 0) {
        static_cast<void>(close(ends[0]));
        static_cast<void>(close(ends[1]));
        return;
    }
    // Standard input now refers to the read end, so this second descriptor is not needed.
    static_cast<void>(close(ends[0]));
    reading = STDIN_FILENO;
    writing = ends[1];
    before = saved;
    ready = true;
}

StandardInputPipe::~StandardInputPipe() {
    if (!ready) {
        return;
    }
    EndInput();
    // Replacing standard input also closes the pipe's read end.
    static_cast<void>(dup2(static_cast<int>(before), STDIN_FILENO));
    static_cast<void>(close(static_cast<int>(before)));
}

// A partial write counts as failure, and so does writing after EndInput. A write larger than the
// pipe's free space waits until something reads.
bool StandardInputPipe::Write(const std::string& bytes) {
    return writing != 0 && write(static_cast<int>(writing), bytes.data(), bytes.size()) ==
                               static_cast<ssize_t>(bytes.size());
}

// Closing the write end lets a reader meet the end of input. Zero marks it closed, so a second
// call, such as the destructor's, does nothing.
void StandardInputPipe::EndInput() {
    if (writing != 0) {
        static_cast<void>(close(static_cast<int>(writing)));
        writing = 0;
    }
}

// Reads until the end of input, so call EndInput first: while the write end is open, the read
// waits for more.
std::string StandardInputPipe::Rest() {
    std::string rest;
    char bytes[256];
    ssize_t count = 0;
    while ((count = read(static_cast<int>(reading), bytes, sizeof bytes)) > 0) {
        rest.append(bytes, static_cast<std::size_t>(count));
    }
    return rest;
}

NoStandardInput::NoStandardInput() {
    // A process started with none has nothing to close or give back.
    if (fcntl(STDIN_FILENO, F_GETFD) == -1) {
        closed = true;
        return;
    }
    const int saved = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) {
        return;
    }
    before = saved;
    // From here the lowest free descriptor is 0, so the next file opened may take that number.
    closed = close(STDIN_FILENO) == 0;
}

NoStandardInput::~NoStandardInput() {
    // Saved copies are numbered 3 or higher, which leaves zero free to mean that nothing was
    // saved.
    if (before == 0) {
        return;
    }
    static_cast<void>(dup2(static_cast<int>(before), STDIN_FILENO));
    static_cast<void>(close(static_cast<int>(before)));
}

}  // namespace testplatform
