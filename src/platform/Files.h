// The files that the server reads and appends to, written once, in platform/Files.cpp, on
// the calls that each system supplies (FileCalls.h).
#pragma once

#include <cstdint>
#include <string>

#include "platform/OpenResult.h"

namespace platform {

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
    // memory for the open (kOutOfResources). On Windows, throws std::bad_alloc when memory
    // for the path's wide form runs out.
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
    // not a regular disk file. Returns true when the file is open. On Windows, throws
    // std::bad_alloc when memory for the path's wide form runs out.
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
// file cannot be opened or text was not written. On Windows, throws std::bad_alloc when
// memory for the path's wide form runs out.
bool AppendText(const std::string& nativePath, const std::string& text);

}  // namespace platform
