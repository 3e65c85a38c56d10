// The few things that tests need from the operating system and that only one of the two
// systems has. Each system implements them in its own file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace testplatform {

// Makes a named pipe at path. Returns false where the system has no named pipes in its
// file system, or when the pipe could not be made; the caller then skips its case.
bool MakeNamedPipe(const std::filesystem::path& path);

// Returns whether a file name may hold a colon: on POSIX it is a character like any other;
// a Windows file name never holds one (it would name a stream of the file).
bool NamesMayHoldColons();

// Makes a socket that is not yet connected take its data slowly: a receive buffer of
// bufferBytes and, where the system lets a client choose it, segments of segmentBytes, so
// that the sender gets room in small steps as the client reads. Best effort: results are
// ignored.
void NarrowReceiving(SOCKET socket, int bufferBytes, int segmentBytes);

// After a receive on the calling thread has failed: true when it failed because its wait
// passed the socket's receive time-out, false when the connection failed or was reset.
bool ReceiveTimedOut();

// Returns this process's socket whose peer is the loopback port peerPort: the server's end
// of a connection that a client of the same process made from that port. INVALID_SOCKET
// when there is none yet, or where the system lets a test find no such socket (Windows);
// the caller then waits or skips.
SOCKET SocketConnectedTo(std::uint16_t peerPort);

// Sets the send buffer of a connected socket so that it holds at least bytes, past the
// system's ordinary ceiling where the process may. Returns whether it now holds that much.
bool SetSendBuffer(SOCKET socket, int bytes);

// Returns the longest full path that the system's file calls take, without its terminating
// zero: 4,095 bytes on POSIX, 32,767 UTF-16 units on Windows.
std::size_t LongestPath();

// Returns how many descriptors (on Windows, handles) the process has open now, or 0 where
// the system does not say; the caller then skips.
std::size_t OpenHandles();

// Returns the most descriptors that the process may hold open at once, as far as it may
// raise its own limit: on POSIX its hard open-file limit; where sockets and files have no
// such limit (Windows), the largest number.
std::uint64_t MostOpenDescriptors();

// Uses up the file descriptors that the process may open, for as long as it lives: every
// open after it fails for want of a descriptor. Lowers the process's limit first, so that
// few are needed, and restores it with the descriptors at the end. Where the system has no
// such limit for a test to reach (Windows), it uses up nothing and IsUsedUp says so.
class DescriptorsUsedUp {
  public:
    DescriptorsUsedUp();
    ~DescriptorsUsedUp();
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

    // Returns true when the last open failed for want of a descriptor; false when the
    // caller must skip its case.
    bool IsUsedUp() const { return usedUp; }

  private:
    std::vector<int> held;
    unsigned long long limitBefore = 0;
    bool usedUp = false;
};

// A limit on the size of the files that the process writes, as a process may set one on
// itself: a write past it fails part of the way, as on a full disk (on POSIX its file-size
// limit, with the signal that such a write raises ignored meanwhile). Where the system has
// no such limit for a process (Windows), none is set and IsSet says so. Lifted again at the
// end of its life.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // Returns whether the limit is set; when it is not, the caller skips.
    bool IsSet() const { return set; }

  private:
    unsigned long long before = 0;
    bool set = false;
};

// Returns the memory, in bytes, that the system lets the process use whatever limits the
// process sets on itself, as the system shows it: on POSIX the smallest of the physical
// memory and the limits of the memory control groups that the process runs in (where they
// are mounted in their usual places); on Windows the physical memory.
std::uint64_t MemoryBeyondOwnLimits();

// A limit on the memory that the process may use, as a process may set one on itself: on
// POSIX its data limit or its address-space limit, as kind says, headroom bytes above the
// address space it uses when it is set; on Windows, whatever the kind, the memory limit of
// a job object that it joins, of headroom bytes. Lifted again at the end of its life.
class MemoryLimit {
  public:
    enum class Kind { kData, kAddressSpace };

    explicit MemoryLimit(std::uint64_t headroom, Kind kind = Kind::kData);
    ~MemoryLimit();
    MemoryLimit(const MemoryLimit&) = delete;
    MemoryLimit& operator=(const MemoryLimit&) = delete;

    // Returns the limit in bytes, or 0 when none could be set; the caller then skips.
    std::uint64_t Bytes() const { return bytes; }

  private:
    std::uint64_t bytes = 0;
    // On POSIX the limit before, on Windows the job's handle.
    std::uintptr_t before = 0;
    Kind limitKind;
};

// A pipe that stands in for the process's standard input for as long as it lives; the
// standard input that was there before comes back at the end.
class StandardInputPipe {
  public:
    StandardInputPipe();
    ~StandardInputPipe();
    StandardInputPipe(const StandardInputPipe&) = delete;
    StandardInputPipe& operator=(const StandardInputPipe&) = delete;

    // Returns false when no pipe could be made; the caller then fails its case.
    bool IsReady() const { return ready; }

    // Puts bytes into the pipe, for a read of standard input to take. Returns whether the
    // pipe took them all.
    bool Write(const std::string& bytes);

    // Closes the writing end: a read of standard input finds the end of the input once it
    // has taken what was written.
    void EndInput();

    // After EndInput: reads and returns what no read of standard input has taken.
    std::string Rest();

  private:
    bool ready = false;
    // On POSIX descriptors, on Windows handles; the writing end is 0 once it is closed.
    std::intptr_t reading = 0;
    std::intptr_t writing = 0;
    std::intptr_t before = 0;
};

// Closes the process's standard input for as long as it lives, as a process started with
// none has it (on POSIX descriptor 0 is free, on Windows the handle is none); the standard
// input that was there before comes back at the end.
class NoStandardInput {
  public:
    NoStandardInput();
    ~NoStandardInput();
    NoStandardInput(const NoStandardInput&) = delete;
    NoStandardInput& operator=(const NoStandardInput&) = delete;

    // Returns false when standard input could not be closed; the caller then fails its case.
    bool IsClosed() const { return closed; }

  private:
    bool closed = false;
    // On POSIX a copy of the descriptor, on Windows the handle.
    std::intptr_t before = 0;
};

}  // namespace testplatform
