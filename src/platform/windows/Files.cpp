// Paths and files on Windows, where the server's own path form is the native one.
#include <algorithm>
#include <string>

#include "platform/Platform.h"

namespace {

HANDLE AsHandle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

constexpr std::intptr_t kNoHandle = -1;

// True when a path leads into the device namespace ("\\.\"), as the reserved device names
// (CON, NUL, AUX, COM1, LPT1, in any folder and also with an extension) and pipes do, or
// cannot be resolved at all. Such a path is refused before it is opened, since opening a
// port or a pipe can act on the device or on the program at its other end.
bool IsOutsideTheFileSystem(const std::string& path) {
    std::string resolved = platform::ResolveFullPath(path);
    return resolved.empty() || resolved.rfind("\\\\.\\", 0) == 0;
}

// A disk file and not a folder: devices, pipes and consoles report another file type.
bool IsRegularDiskFile(HANDLE file) {
    if (GetFileType(file) != FILE_TYPE_DISK) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(file, &information) == FALSE) {
        return false;
    }
    return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Writes text to a file opened for appending, as the C runtime's text mode writes it: a
// line feed becomes CR LF. Returns false when not all of it was written.
bool WriteAsText(HANDLE file, const std::string& text) {
    std::string translated;
    translated.reserve(text.size() + text.size() / 32 + 2);
    for (char character : text) {
        if (character == '\n') {
            translated += '\r';
        }
        translated += character;
    }
    std::size_t written = 0;
    while (written < translated.size()) {
        DWORD count = 0;
        auto wanted = static_cast<DWORD>(
            std::min<std::size_t>(translated.size() - written, std::size_t{1} << 30));
        if (WriteFile(file, translated.data() + written, wanted, &count, nullptr) == FALSE ||
            count == 0) {
            return false;
        }
        written += count;
    }
    return true;
}

// Opens an existing regular disk file at a native path with the given access, denying
// others no access. On success sets handle and size (in bytes) and returns true.
bool OpenRegularDiskFile(const std::string& nativePath, DWORD access, std::intptr_t& handle,
                         std::int64_t& size) {
    HANDLE file = CreateFileA(nativePath.c_str(), access,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    LARGE_INTEGER fileSize{};
    if (!IsRegularDiskFile(file) || GetFileSizeEx(file, &fileSize) == FALSE) {
        static_cast<void>(CloseHandle(file));
        return false;
    }
    handle = reinterpret_cast<std::intptr_t>(file);
    size = static_cast<std::int64_t>(fileSize.QuadPart);
    return true;
}

}  // namespace

namespace platform {

std::string ToNativePath(const std::string& path) {
    return path;
}

std::string ResolveFullPath(const std::string& path) {
    // An empty path names the current folder, as it does on the other system.
    const std::string source = path.empty() ? std::string(".") : path;
    char buffer[MAX_PATH];
    DWORD length = GetFullPathNameA(source.c_str(), MAX_PATH, buffer, nullptr);
    // 0 is a failure; a length of the whole buffer or more is the size it would need.
    if (length == 0 || length >= MAX_PATH) {
        return std::string();
    }
    return std::string(buffer, length);
}

ReadOnlyFile::~ReadOnlyFile() {
    if (handle != kNoHandle) {
        static_cast<void>(CloseHandle(AsHandle(handle)));
    }
}

bool ReadOnlyFile::Open(const std::string& nativePath) {
    if (handle != kNoHandle) {
        static_cast<void>(CloseHandle(AsHandle(handle)));
        handle = kNoHandle;
        size = -1;
    }
    if (IsOutsideTheFileSystem(nativePath)) {
        return false;
    }
    return OpenRegularDiskFile(nativePath, GENERIC_READ, handle, size);
}

std::int64_t ReadOnlyFile::Size() const {
    return size;
}

std::int64_t ReadOnlyFile::ReadFromStart(char* buffer, std::int64_t count) const {
    if (handle == kNoHandle) {
        return 0;
    }
    // One ReadFile takes at most a DWORD count; a gibibyte per call stays well inside it.
    constexpr std::int64_t kLargestRead = std::int64_t{1} << 30;
    std::int64_t total = 0;
    while (total < count) {
        // The offset in the OVERLAPPED record makes each read positional, so that a
        // second call starts from the beginning again whatever the file pointer says.
        OVERLAPPED position{};
        auto offset = static_cast<std::uint64_t>(total);
        position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
        position.OffsetHigh = static_cast<DWORD>(offset >> 32);
        auto wanted = static_cast<DWORD>(std::min(count - total, kLargestRead));
        DWORD read = 0;
        if (ReadFile(AsHandle(handle), buffer + total, wanted, &read, &position) == FALSE ||
            read == 0) {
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
    // Read access and append access: opened where the C runtime's update mode would open it,
    // while the system itself puts every write at the end of the file.
    return OpenRegularDiskFile(nativePath, GENERIC_READ | FILE_APPEND_DATA, handle, size);
}

bool UpdatableFile::IsOpen() const {
    return handle != kNoHandle;
}

std::int64_t UpdatableFile::Size() const {
    return size;
}

bool UpdatableFile::AppendText(const std::string& text) {
    return handle != kNoHandle && WriteAsText(AsHandle(handle), text);
}

void UpdatableFile::Close() {
    if (handle != kNoHandle) {
        static_cast<void>(CloseHandle(AsHandle(handle)));
        handle = kNoHandle;
        size = -1;
    }
}

bool AppendText(const std::string& nativePath, const std::string& text) {
    HANDLE file = CreateFileA(nativePath.c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool written = WriteAsText(file, text);
    static_cast<void>(CloseHandle(file));
    return written;
}

bool RenameFileNoReplace(const std::string& fromNativePath, const std::string& toNativePath) {
    // Without MOVEFILE_REPLACE_EXISTING the move refuses a target that exists.
    return MoveFileExA(fromNativePath.c_str(), toNativePath.c_str(), 0) != FALSE;
}

}  // namespace platform
