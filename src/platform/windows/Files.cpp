// Paths and files on Windows, where the server's own path form is the native one, in UTF-8:
// the wide-character calls take it in UTF-16 and in the long-path form.
#include <algorithm>
#include <string>

#include "platform/Platform.h"
#include "platform/windows/WidePath.h"

namespace {

HANDLE AsHandle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

constexpr std::intptr_t kNoHandle = -1;

// Returns the full form of path as the system resolves it (relative to the current
// folder, "." and ".." folded, and a reserved device name turned into its device), or an
// empty text when it cannot be resolved or passes the system's longest path.
std::wstring FullWidePath(const std::wstring& path) {
    // An empty path names the current folder, as it does on the other system.
    const std::wstring source = path.empty() ? std::wstring(L".") : path;
    DWORD needed = GetFullPathNameW(source.c_str(), 0, nullptr, nullptr);
    if (needed == 0 || needed > platform::kLongestWidePath + 1) {
        return std::wstring();
    }
    std::wstring full(needed, L'\0');
    DWORD length = GetFullPathNameW(source.c_str(), needed, full.data(), nullptr);
    // 0 is a failure; a length of the whole buffer or more is the size it would need.
    if (length == 0 || length >= needed) {
        return std::wstring();
    }
    full.resize(length);
    return full;
}

// Returns the path that the wide-character file calls take for a path in the server's
// form: resolved as the system resolves it, then in the long-path form, so that its length
// never keeps a file out of reach. Empty for a path that is not UTF-8, cannot be resolved,
// or leads into the device namespace ("\\.\"), as the reserved device names (CON, NUL,
// AUX, COM1, LPT1, in any folder and also with an extension) and pipes do: such a path is
// refused before it is opened, since opening a port or a pipe can act on the device or on
// the program at its other end.
std::wstring LongPath(const std::string& path) {
    std::wstring wide;
    if (!platform::WideFromUtf8(path, wide)) {
        return std::wstring();
    }
    std::wstring full = FullWidePath(wide);
    if (full.empty() || full.rfind(L"\\\\.\\", 0) == 0) {
        return std::wstring();
    }
    return platform::WithLongPrefix(full);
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

// Writes count bytes of data at the end of file, going on through short writes. Returns
// false when a write fails.
bool WriteAtEnd(HANDLE file, const char* data, DWORD count) {
    DWORD written = 0;
    while (written < count) {
        // Both halves of the offset at 0xFFFFFFFF: the system writes at the end of the file,
        // wherever it is by then, as a handle with append access alone would.
        OVERLAPPED atEnd{};
        atEnd.Offset = 0xFFFFFFFFU;
        atEnd.OffsetHigh = 0xFFFFFFFFU;
        DWORD done = 0;
        if (WriteFile(file, data + written, count - written, &done, &atEnd) == FALSE || done == 0) {
            return false;
        }
        written += done;
    }
    return true;
}

// Writes text at the end of file, as the C runtime's text mode writes it: a line feed
// becomes CR LF. Returns false when not all of it was written.
bool WriteAsText(HANDLE file, const std::string& text) {
    // Translated a piece at a time through a buffer on the stack, so that a line needs no
    // memory from the heap.
    char buffer[4096];
    DWORD used = 0;
    for (char character : text) {
        if (used + 2 > sizeof buffer) {
            if (!WriteAtEnd(file, buffer, used)) {
                return false;
            }
            used = 0;
        }
        if (character == '\n') {
            buffer[used++] = '\r';
        }
        buffer[used++] = character;
    }
    return WriteAtEnd(file, buffer, used);
}

// Appends all of text to the end of file in text mode, or nothing: when a write fails part
// of the way (the disk is full, say), the file is cut back to sizeBefore, the size it had,
// so that the next line starts on a line of its own. Returns false when text was not
// written whole.
bool AppendWhole(HANDLE file, const std::string& text, std::int64_t sizeBefore) {
    if (WriteAsText(file, text)) {
        return true;
    }
    // Should the cut fail too, nothing more can be done for the file.
    LARGE_INTEGER size{};
    size.QuadPart = sizeBefore;
    if (SetFilePointerEx(file, size, nullptr, FILE_BEGIN) != FALSE) {
        static_cast<void>(SetEndOfFile(file));
    }
    return false;
}

// What a failed open with the error error comes to: out of resources when the process or
// the system ran out of handles, memory or quota, unavailable otherwise.
platform::OpenResult FailedOpen(DWORD error) {
    switch (error) {
        case ERROR_TOO_MANY_OPEN_FILES:
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NO_SYSTEM_RESOURCES:
        case ERROR_NONPAGED_SYSTEM_RESOURCES:
        case ERROR_PAGED_SYSTEM_RESOURCES:
        case ERROR_WORKING_SET_QUOTA:
        case ERROR_PAGEFILE_QUOTA:
        case ERROR_COMMITMENT_LIMIT:
        case ERROR_NOT_ENOUGH_QUOTA:
            return platform::OpenResult::kOutOfResources;
        default:
            return platform::OpenResult::kUnavailable;
    }
}

// Opens a regular disk file at a native path with the given access, denying others no
// access; disposition says whether a missing file is made (OPEN_ALWAYS) or refused
// (OPEN_EXISTING). On success sets handle and size (in bytes) and returns kOpened.
platform::OpenResult OpenRegularDiskFile(const std::string& nativePath, DWORD access,
                                         DWORD disposition, std::intptr_t& handle,
                                         std::int64_t& size) {
    const std::wstring longPath = LongPath(nativePath);
    if (longPath.empty()) {
        return platform::OpenResult::kUnavailable;
    }
    HANDLE file = CreateFileW(longPath.c_str(), access,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return FailedOpen(GetLastError());
    }
    LARGE_INTEGER fileSize{};
    if (!IsRegularDiskFile(file) || GetFileSizeEx(file, &fileSize) == FALSE) {
        static_cast<void>(CloseHandle(file));
        return platform::OpenResult::kUnavailable;
    }
    handle = reinterpret_cast<std::intptr_t>(file);
    size = static_cast<std::int64_t>(fileSize.QuadPart);
    return platform::OpenResult::kOpened;
}

}  // namespace

namespace platform {

std::string ToNativePath(const std::string& path) {
    return path;
}

std::string ResolveFullPath(const std::string& path) {
    std::wstring wide;
    std::string resolved;
    if (!WideFromUtf8(path, wide) || !Utf8FromWide(FullWidePath(wide), resolved)) {
        return std::string();
    }
    return resolved;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (handle != kNoHandle) {
        static_cast<void>(CloseHandle(AsHandle(handle)));
    }
}

OpenResult ReadOnlyFile::Open(const std::string& nativePath) {
    if (handle != kNoHandle) {
        static_cast<void>(CloseHandle(AsHandle(handle)));
        handle = kNoHandle;
        size = -1;
    }
    return OpenRegularDiskFile(nativePath, GENERIC_READ, OPEN_EXISTING, handle, size);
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
    // Read and write access, as the C runtime's update mode opens a file; write access
    // also lets a failed append be cut back. Every write is put at the end of the file.
    return OpenRegularDiskFile(nativePath, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, handle,
                               size) == OpenResult::kOpened;
}

bool UpdatableFile::IsOpen() const {
    return handle != kNoHandle;
}

std::int64_t UpdatableFile::Size() const {
    return size;
}

bool UpdatableFile::AppendTextAndClose(const std::string& text) {
    if (handle == kNoHandle) {
        return false;
    }
    bool written = AppendWhole(AsHandle(handle), text, size);
    Close();
    return written;
}

void UpdatableFile::Close() {
    if (handle != kNoHandle) {
        static_cast<void>(CloseHandle(AsHandle(handle)));
        handle = kNoHandle;
        size = -1;
    }
}

bool AppendText(const std::string& nativePath, const std::string& text) {
    std::intptr_t handle = kNoHandle;
    std::int64_t size = -1;
    if (OpenRegularDiskFile(nativePath, GENERIC_WRITE, OPEN_ALWAYS, handle, size) !=
        OpenResult::kOpened) {
        return false;
    }
    bool written = AppendWhole(AsHandle(handle), text, size);
    static_cast<void>(CloseHandle(AsHandle(handle)));
    return written;
}

bool RenameFileNoReplace(const std::string& fromNativePath, const std::string& toNativePath) {
    const std::wstring from = LongPath(fromNativePath);
    const std::wstring to = LongPath(toNativePath);
    if (from.empty() || to.empty()) {
        return false;
    }
    // Without MOVEFILE_REPLACE_EXISTING the move refuses a target that exists.
    return MoveFileExW(from.c_str(), to.c_str(), 0) != FALSE;
}

}  // namespace platform
