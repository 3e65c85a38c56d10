// The calls on open files on POSIX, where a file is held by its descriptor.
#include "platform/FileCalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/FileErrors.h"

namespace {

int Descriptor(std::intptr_t file) {
    return static_cast<int>(file);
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

int OpenFlags(platform::filecalls::Access access) {
    switch (access) {
        case platform::filecalls::Access::kRead:
            return O_RDONLY;
        case platform::filecalls::Access::kUpdate:
            return O_RDWR | O_APPEND;
        case platform::filecalls::Access::kAppendOrCreate:
            return O_WRONLY | O_APPEND | O_CREAT;
    }
    return O_RDONLY;
}

}  // namespace

namespace platform::filecalls {

OpenResult OpenRegularFile(const std::string& nativePath, Access access, std::intptr_t& file,
                           std::int64_t& size) {
    // O_NONBLOCK: opening a named pipe or a device must not wait for a peer. It does not
    // change reads from or writes to a regular file. A missing file that O_CREAT makes is
    // readable and writable for all that the process's mask allows.
    constexpr mode_t kNewFileMode = 0666;
    int descriptor = open(nativePath.c_str(), OpenFlags(access) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                          kNewFileMode);
    if (descriptor < 0) {
        return OpenResultOfError(errno);
    }
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        int error = errno;
        static_cast<void>(close(descriptor));
        return OpenResultOfError(error);
    }
    if (!S_ISREG(status.st_mode)) {
        static_cast<void>(close(descriptor));
        return OpenResult::kUnavailable;
    }
    file = descriptor;
    size = static_cast<std::int64_t>(status.st_size);
    return OpenResult::kOpened;
}

void CloseFile(std::intptr_t file) {
    static_cast<void>(close(Descriptor(file)));
}

std::int64_t ReadAt(std::intptr_t file, char* buffer, std::int64_t count, std::int64_t offset) {
    while (true) {
        ssize_t read = pread(Descriptor(file), buffer, static_cast<std::size_t>(count),
                             static_cast<off_t>(offset));
        if (read < 0 && errno == EINTR) {
            continue;
        }
        return read < 0 ? -1 : static_cast<std::int64_t>(read);
    }
}

bool AppendWhole(std::intptr_t file, const std::string& text, std::int64_t sizeBefore) {
    if (WriteAll(Descriptor(file), text)) {
        return true;
    }
    // Should the cut fail too, nothing more can be done for the file.
    static_cast<void>(ftruncate(Descriptor(file), static_cast<off_t>(sizeBefore)));
    return false;
}

}  // namespace platform::filecalls
