// Paths and files on POSIX, where "\" in the server's paths stands for "/".
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace {

bool IsSeparator(char character) {
    return character == '\\' || character == '/';
}

std::string CurrentFolder() {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr) {
        return std::string();
    }
    std::string folder(buffer);
    std::replace(folder.begin(), folder.end(), '/', '\\');
    return folder;
}

int Descriptor(std::intptr_t handle) {
    return static_cast<int>(handle);
}

// Writes all of text, going on through short writes. Returns false when a write fails.
bool WriteAll(int descriptor, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t count = write(descriptor, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(count);
    }
    return true;
}

// Appends all of text at the end of the file open for appending at descriptor, or
// nothing: when a write fails part of the way (the disk is full, say), the file is cut back
// to sizeBefore, the size it had, so that the next line starts on a line of its own.
// Returns false when text was not written whole.
bool AppendWhole(int descriptor, const std::string& text, std::int64_t sizeBefore) {
    if (WriteAll(descriptor, text)) {
        return true;
    }
    // Should the cut fail too, nothing more can be done for the file.
    static_cast<void>(ftruncate(descriptor, static_cast<off_t>(sizeBefore)));
    return false;
}

// What a failed open or measure with the error error comes to: out of resources when the
// process or the system ran out of descriptors or memory, unavailable otherwise.
platform::OpenResult FailedOpen(int error) {
    bool outOfResources = error == EMFILE || error == ENFILE || error == ENOMEM;
    return outOfResources ? platform::OpenResult::kOutOfResources
                          : platform::OpenResult::kUnavailable;
}

// Opens a regular file at a native path with the given access flags (with O_CREAT, a
// missing file is made readable and writable for all that the process's mask allows). On
// success sets handle and size (in bytes) and returns kOpened; anything that is not a
// regular file is refused, at once and without blocking, as unavailable.
platform::OpenResult OpenRegularFile(const std::string& nativePath, int access,
                                     std::intptr_t& handle, std::int64_t& size) {
    // O_NONBLOCK: opening a named pipe or a device must not wait for a peer. It does not
    // change reads from or writes to a regular file.
    constexpr mode_t kNewFileMode = 0666;
    int descriptor =
        open(nativePath.c_str(), access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, kNewFileMode);
    if (descriptor < 0) {
        return FailedOpen(errno);
    }
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        int error = errno;
        static_cast<void>(close(descriptor));
        return FailedOpen(error);
    }
    if (!S_ISREG(status.st_mode)) {
        static_cast<void>(close(descriptor));
        return platform::OpenResult::kUnavailable;
    }
    handle = descriptor;
    size = static_cast<std::int64_t>(status.st_size);
    return platform::OpenResult::kOpened;
}

}  // namespace

namespace platform {

std::string ToNativePath(const std::string& path) {
    std::string native = path;
    std::replace(native.begin(), native.end(), '\\', '/');
    return native;
}

std::string ResolveFullPath(const std::string& path) {
    std::string full = path;
    if (full.empty() || !IsSeparator(full.front())) {
        std::string folder = CurrentFolder();
        if (folder.empty()) {
            return std::string();
        }
        // An empty path names the current folder itself, with no trailing separator.
        full = full.empty() ? folder : folder + "\\" + full;
    }
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= full.size()) {
        std::size_t end = start;
        while (end < full.size() && !IsSeparator(full[end])) {
            ++end;
        }
        std::string segment = full.substr(start, end - start);
        if (segment == "..") {
            if (!segments.empty()) {
                segments.pop_back();
            }
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string resolved;
    for (const std::string& segment : segments) {
        resolved += "\\" + segment;
    }
    // A trailing separator stays, as the Windows call keeps it: "index.html\" names no file.
    if (resolved.empty() || IsSeparator(full.back())) {
        resolved += "\\";
    }
    return resolved.size() < PATH_MAX ? resolved : std::string();
}

ReadOnlyFile::~ReadOnlyFile() {
    if (handle >= 0) {
        static_cast<void>(close(Descriptor(handle)));
    }
}

OpenResult ReadOnlyFile::Open(const std::string& nativePath) {
    if (handle >= 0) {
        static_cast<void>(close(Descriptor(handle)));
        handle = -1;
        size = -1;
    }
    return OpenRegularFile(nativePath, O_RDONLY, handle, size);
}

std::int64_t ReadOnlyFile::Size() const {
    return size;
}

std::int64_t ReadOnlyFile::ReadFromStart(char* buffer, std::int64_t count) const {
    if (handle < 0) {
        return 0;
    }
    std::int64_t total = 0;
    while (total < count) {
        ssize_t read = pread(Descriptor(handle), buffer + total,
                             static_cast<std::size_t>(count - total), static_cast<off_t>(total));
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read <= 0) {
            break;
        }
        total += read;
    }
    return total;
}

UpdatableFile::~UpdatableFile() {
    Close();
}

bool UpdatableFile::Open(const std::string& nativePath) {
    Close();
    return OpenRegularFile(nativePath, O_RDWR | O_APPEND, handle, size) == OpenResult::kOpened;
}

bool UpdatableFile::IsOpen() const {
    return handle >= 0;
}

std::int64_t UpdatableFile::Size() const {
    return size;
}

bool UpdatableFile::AppendTextAndClose(const std::string& text) {
    if (handle < 0) {
        return false;
    }
    bool written = AppendWhole(Descriptor(handle), text, size);
    Close();
    return written;
}

void UpdatableFile::Close() {
    if (handle >= 0) {
        static_cast<void>(close(Descriptor(handle)));
        handle = -1;
        size = -1;
    }
}

bool AppendText(const std::string& nativePath, const std::string& text) {
    std::intptr_t handle = -1;
    std::int64_t size = -1;
    if (OpenRegularFile(nativePath, O_WRONLY | O_APPEND | O_CREAT, handle, size) !=
        OpenResult::kOpened) {
        return false;
    }
    bool written = AppendWhole(Descriptor(handle), text, size);
    static_cast<void>(close(Descriptor(handle)));
    return written;
}

bool RenameFileNoReplace(const std::string& fromNativePath, const std::string& toNativePath) {
    // POSIX rename replaces an existing target; Windows refuses. renameat2 with
    // RENAME_NOREPLACE refuses too; where the file system lacks it, a hard link and the
    // removal of the old name do the same.
    constexpr unsigned kRenameNoReplace = 1;
    long renamed = syscall(SYS_renameat2, AT_FDCWD, fromNativePath.c_str(), AT_FDCWD,
                           toNativePath.c_str(), kRenameNoReplace);
    if (renamed == 0) {
        return true;
    }
    if (errno != ENOSYS && errno != EINVAL) {
        return false;
    }
    if (link(fromNativePath.c_str(), toNativePath.c_str()) != 0) {
        return false;
    }
    return unlink(fromNativePath.c_str()) == 0;
}

}  // namespace platform
