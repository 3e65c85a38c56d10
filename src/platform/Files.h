// Paths in the system's form, what stands at them, and the files that the server reads and
// appends to. The paths, the look at a folder and the renaming are implemented in Paths.cpp
// of each system; the file classes once, in platform/Files.cpp, on the calls that each
// system supplies (FileCalls.h).
#pragma once

#include <cstdint>
#include <string>

#include "platform/OpenResult.h"

namespace platform {

// Turns a path in the server's own form, in UTF-8 with "\" between folders, into one that
// the file calls below take (on Windows the server's form itself: they convert it to the
// system's wide characters, in the form that has no length limit but the system's
// longest path). Never fails.
std::string ToNativePath(const std::string& path);

// Resolves a path the way the file system does, without touching the disk: a relative path
// is taken against the current folder, "." segments are dropped and a ".." segment removes
// the segment before it, never climbing above the root. Takes and returns the server's
// own form, with "\" between folders. Returns an empty text when the path cannot be
// resolved (the current folder cannot be read, or the result passes the system's longest
// path: 4,095 bytes on Linux, 32,767 UTF-16 units on Windows), and on Windows also for a
// path that holds a colon past its drive's own ("C:"), since a Windows file name never
// holds one and "page.html:name" would name a stream of the file.
std::string ResolveFullPath(const std::string& path);

// What stands at a path, as a folder that the server serves from sees it.
enum class FolderState {
    // A folder, or a link to one.
    kFolder,
    // Nothing: the path names no entry, or a folder on its way is missing or is a file.
    kMissing,
    // Something that is not a folder: a file, a device, a pipe; on POSIX also a link that
    // leads nowhere.
    kNotAFolder,
    // The system does not say (a folder on the way may not be searched, the path is too
    // long for it, or is no path that it takes).
    kUnknown,
};

// Returns what stands at a native path; touches nothing. POSIX follows links; Windows takes
// a link as what it is marked to be (a link to a folder counts as a folder). Throws only
// when memory runs out.
FolderState LookAtFolder(const std::string& nativePath);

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
    // The system's handle of the open file, or -1 (FileCalls.h).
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

}  // namespace platform
