// The platform layer: the one place that knows which operating system the server runs on.
//
// The server is written against the Windows API. On Windows this header brings in the real
// calls; elsewhere it brings in a small layer of our own that supplies the same calls, with
// the same names and the same results, on POSIX. Below those calls stand a few helpers of
// our own that both systems implement, each in its own file.
#pragma once

#ifdef _WIN32
#include "platform/windows/WindowsApi.h"
#else
#include "platform/posix/PosixApi.h"
#endif

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Why the path of the running executable cannot lead the server to its own folders.
enum class ExecutablePathFault {
    kNone,
    // The system does not report the path.
    kUnreadable,
    // The path, or a path that the server makes from it, would pass the system's path
    // limit: it would be read cut short, or the server's own files would be out of reach.
    kTooLong,
    // A character of the path has no exact form in the server's UTF-8: it would be read as
    // another character and name another folder.
    kNotConvertible,
    // A name in the path holds "\", which the server's own form takes for a separator.
    kBackslashInName,
    // The path names no file that is the running executable: the file was deleted or
    // replaced after the start, or the executable runs from memory.
    kNotItsFile,
};

// The path of the running executable as ReadExecutablePathExactly finds it.
struct ExecutablePathReading {
    // The full path in the server's own form, in UTF-8 with "\" between folders; empty on a
    // fault.
    std::string path;
    ExecutablePathFault fault = ExecutablePathFault::kUnreadable;
};

// Reads the full path of the running executable and checks that the server's own form of
// it names the executable exactly: read whole, every character kept as it is, every "\" in
// it a separator between folders, and the file at it the running executable. The path
// must also leave room for the names that the server makes from it: a path up to
// roomForNames bytes longer than it must still fit the system's path limit. Asks the
// system at every call. A path that does not pass comes back empty, with the fault that
// stopped it; throws only when memory runs out.
ExecutablePathReading ReadExecutablePathExactly(std::size_t roomForNames);

// Turns a path in the server's own form, in UTF-8 with "\" between folders, into one that
// the file calls below take (on Windows the server's form itself: they convert it to the
// system's wide characters, in the form that has no length limit but the system's
// longest path). Never fails.
std::string ToNativePath(const std::string& path);

// Resolves a path the way the file system does, without touching the disk: a relative path
// is taken against the current folder, "." segments are dropped and a ".." segment removes
// the segment before it, never climbing above the root. Takes and returns the server's
// own form, with "\" between folders. Returns an empty text when the path cannot be
// resolved (the current folder cannot be read, or the result is too long).
std::string ResolveFullPath(const std::string& path);

// What an attempt to open a file for reading came to.
enum class OpenResult {
    kOpened,
    // Nothing to serve: the file is missing, is not a regular disk file, or may not be read.
    kUnavailable,
    // The system lacked what the open needs (descriptors or handles, memory): the file may
    // well be there, and a later open may succeed.
    kOutOfResources,
};

// A regular disk file opened for reading, sharing it with other readers and writers.
class ReadOnlyFile {
  public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Opens the file at a native path. Fails, at once and without blocking, for anything
    // that is not a regular disk file: a folder, a device, a pipe, a socket, a reserved
    // device name. Returns kOpened when the file is open; otherwise whether the file is not
    // there to be read (kUnavailable) or the system ran short of descriptors, handles or
    // memory for the open (kOutOfResources).
    OpenResult Open(const std::string& nativePath);

    // Returns the size in bytes of the open file, as it was measured when it was opened, or
    // -1 when no file is open.
    std::int64_t Size() const;

    // Reads up to count bytes from the start of the file into buffer, going on through
    // short reads until count bytes are read or the file ends. Returns the number of bytes
    // read; fewer than count when the file has shrunk or a read failed.
    std::int64_t ReadFromStart(char* buffer, std::int64_t count) const;

  private:
    std::intptr_t handle = -1;
    std::int64_t size = -1;
};

// An existing file opened for update (reading and writing), neither created nor truncated,
// denying others no access. Every write goes to the end of the file.
class UpdatableFile {
  public:
    UpdatableFile() = default;
    ~UpdatableFile();
    UpdatableFile(const UpdatableFile&) = delete;
    UpdatableFile& operator=(const UpdatableFile&) = delete;

    // Opens the file at a native path. Fails when it is missing, read-only or locked, or is
    // not a regular disk file. Returns true when the file is open.
    bool Open(const std::string& nativePath);

    // Returns whether a file is open.
    bool IsOpen() const;

    // Returns the size in bytes of the open file, as it was measured when it was opened, or
    // -1 when no file is open.
    std::int64_t Size() const;

    // Appends text to the end of the open file in text mode (on Windows every "\n" reaches
    // the file as CR LF), then closes the file. All of text or none of it: a write that
    // fails part of the way (a full disk) cuts the file back to the size measured at the
    // open. Returns false when no file is open or text was not written.
    bool AppendTextAndClose(const std::string& text);

    // Closes the file, when one is open.
    void Close();

  private:
    std::intptr_t handle = -1;
    std::int64_t size = -1;
};

// Appends text to the end of a file, creating it when it is missing, in text mode: on
// Windows every "\n" reaches the file as CR LF. Denies others no access. Writes only to a
// regular disk file: anything else at the path (a named pipe, a device, a folder) is
// refused at once, without waiting for a peer. All of text or none of it: a write that
// fails part of the way (a full disk) leaves the file as it was. Returns false when the
// file cannot be opened or text was not written.
bool AppendText(const std::string& nativePath, const std::string& text);

// Renames a file, refusing to replace a file that already has the new name. A file that is
// open as an UpdatableFile can be renamed. Returns true when the file was renamed.
bool RenameFileNoReplace(const std::string& fromNativePath, const std::string& toNativePath);

// The memory, in bytes, that the process may really use: the smallest of the machine's
// physical memory and the limits set on the process. On POSIX those are the limit of the
// memory control group it runs in (and of every group above it) and its address-space and
// data limits; on Windows, the limits of the job object it runs in. Reads the system at
// every call. A limit that cannot be read limits nothing; throws std::bad_alloc only when
// memory runs out.
std::uint64_t UsableMemory();

// Sets up the C runtime's allocator, once, before the first reply block: it keeps few
// freed blocks outside the reach of ReturnFreedMemory. Never fails; a setting that the
// allocator refuses leaves its own in place.
void PrepareReplyMemory();

// Gives back to the system what the C runtime's allocator keeps of blocks that have been
// freed, as far as it can: the memory stays counted against the process's limits until it
// is given back. Takes time in proportion to the memory kept; safe for concurrent calls.
// Never fails.
void ReturnFreedMemory();

// Sets on a listening socket, before it is bound, whatever it needs so that it binds and
// serves as it would on Windows. Failures are ignored: the socket still works.
void PrepareListeningSocket(SOCKET listeningSocket);

// After accept has failed on the calling thread: true when the failure may pass (the client
// aborted the connection, the call was interrupted, descriptors, memory or buffers ran
// out), so that accepting again later can succeed.
bool IsPassingAcceptFailure();

// Ends the sending direction of a connected socket: the peer receives the end of the data
// once everything sent before has arrived, and the socket can still receive. Results are
// ignored; a socket that is already shut down stays so.
void EndSending(SOCKET socket);

// Returns true when the connected socket holds received bytes that no receive has taken
// yet, or when that cannot be learnt (the safe answer for a caller that then waits for
// them); false when it holds none. Does not block.
bool HasUnreadBytes(SOCKET socket);

// Bounds every later blocking receive on the socket: one that waits longer than milliseconds
// (1 or more) for data fails with SOCKET_ERROR, after which the caller only closes the
// connection (Windows leaves it in no defined state). Returns false when the bound cannot
// be set.
bool SetReceiveTimeout(SOCKET socket, DWORD milliseconds);

// The most that one SendPiece hands the system at once on Windows, and the unit of a
// send's progress on both systems: a send bound is on whole pieces. Large enough that a
// reply of a few mebibytes takes few calls, small enough that a link of a kilobyte a
// second takes one within a minute.
inline constexpr int kSendPieceBytes = 64 * 1024;

// Hands the system what it takes of data (length 1 or more) on a connected socket at once,
// without waiting for room: so that a reply that fits the socket's buffer costs one call.
// Returns the count taken, 0 to length (always 0 on Windows, where the bounded sends below
// do all the work), or SOCKET_ERROR when the send failed.
int SendWithoutWaiting(SOCKET socket, const char* data, int length);

// Readies a connected socket for SendPiece: a send that waits longer than boundMilliseconds
// fails. On POSIX a send returns, with what it has handed over so far, once
// sliceMilliseconds (at most the bound) have passed, so that its caller sees the progress
// at least that often; Windows cannot return part of a send that times out, so there each
// send is one piece that may wait out the whole bound. Both 1 or more. Returns false when
// the time-out cannot be set; the socket must then not be sent on.
bool PrepareBoundedSend(SOCKET socket, DWORD boundMilliseconds, DWORD sliceMilliseconds);

// Sends bytes from data (length 1 or more) on a connected socket, blocking within the
// time-outs that PrepareBoundedSend set. Returns how many the system took: on POSIX all of
// length, or what it took before the slice passed, 0 when that was nothing (the caller
// measures its bound and may send again); on Windows at most kSendPieceBytes, whole.
// Returns SOCKET_ERROR when the send failed, or on Windows passed the bound, after which
// the caller only closes the connection (Windows leaves it in no defined state).
int SendPiece(SOCKET socket, const char* data, int length);

// Returns how many connections the process can hold at once, each with one more handle
// open beside its socket (the file that its reply is read from), while the listening
// socket and the log file still find theirs: on POSIX from the open-file limit less what
// is open already, on Windows, where sockets have no such limit, a cap on the worker
// threads that they cost. 1 or more; never fails.
std::int32_t ConnectionCapacity();

// Waits at most milliseconds until the socket has something to take: a connection to
// accept, bytes to receive, or the end of the connection. Returns true when it has, or when
// the wait failed (the caller's next call then fails as well); false when the time passed.
bool WaitUntilReadable(SOCKET socket, DWORD milliseconds);

// Makes any call that another thread is blocked in on this socket (accept, recv, send)
// return with a failure, and a connected socket fail every later recv and send, without
// releasing the handle: only its owner closes it. Results are ignored.
void InterruptSocket(SOCKET socket);

}  // namespace platform
