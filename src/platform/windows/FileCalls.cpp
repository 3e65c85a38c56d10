// The calls on open files on Windows, where a file is held by its HANDLE and opened by its
// path in the long-path form of the wide-character calls.
#include "platform/FileCalls.h"

#include <algorithm>

#include "platform/windows/FileErrors.h"
#include "platform/windows/WidePath.h"
#include "platform/windows/WindowsApi.h"

namespace {

HANDLE AsHandle(std::intptr_t file) {
    return reinterpret_cast<HANDLE>(file);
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

// The access and the disposition of a file opened for access. Read and write access for
// an update, as the C runtime's update mode opens a file; write access also lets a failed
// append be cut back. Every write is put at the end of the file (WriteAtEnd).
void AccessAndDisposition(platform::filecalls::Access access, DWORD& rights, DWORD& disposition) {
    switch (access) {
        case platform::filecalls::Access::kRead:
            rights = GENERIC_READ;
            disposition = OPEN_EXISTING;
            return;
        case platform::filecalls::Access::kUpdate:
            rights = GENERIC_READ | GENERIC_WRITE;
            disposition = OPEN_EXISTING;
            return;
        case platform::filecalls::Access::kAppendOrCreate:
            rights = GENERIC_WRITE;
            disposition = OPEN_ALWAYS;
            return;
    }
}

}  // namespace

namespace platform::filecalls {

OpenResult OpenRegularFile(const std::string& nativePath, Access access, std::intptr_t& file,
                           std::int64_t& size) {
    const std::wstring longPath = FileCallPath(nativePath);
    if (longPath.empty()) {
        return OpenResult::kUnavailable;
    }
    DWORD rights = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    AccessAndDisposition(access, rights, disposition);
    HANDLE opened = CreateFileW(longPath.c_str(), rights,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        return OpenResultOfError(GetLastError());
    }
    LARGE_INTEGER fileSize{};
    if (!IsRegularDiskFile(opened) || GetFileSizeEx(opened, &fileSize) == FALSE) {
        static_cast<void>(CloseHandle(opened));
        return OpenResult::kUnavailable;
    }
    file = reinterpret_cast<std::intptr_t>(opened);
    size = static_cast<std::int64_t>(fileSize.QuadPart);
    return OpenResult::kOpened;
}

void CloseFile(std::intptr_t file) {
    static_cast<void>(CloseHandle(AsHandle(file)));
}

std::int64_t ReadAt(std::intptr_t file, char* buffer, std::int64_t count, std::int64_t offset) {
    // One ReadFile takes at most a DWORD count; a gibibyte per call stays well inside it.
    constexpr std::int64_t kLargestRead = std::int64_t{1} << 30;
    // The offset in the OVERLAPPED record makes the read positional, whatever the file
    // pointer says.
    OVERLAPPED position{};
    auto start = static_cast<std::uint64_t>(offset);
    position.Offset = static_cast<DWORD>(start & 0xFFFFFFFFU);
    position.OffsetHigh = static_cast<DWORD>(start >> 32);
    auto wanted = static_cast<DWORD>(std::min(count, kLargestRead));
    DWORD read = 0;
    if (ReadFile(AsHandle(file), buffer, wanted, &read, &position) == FALSE) {
        // A positional read at or past the end of the file fails with this error.
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return static_cast<std::int64_t>(read);
}

bool AppendWhole(std::intptr_t file, const std::string& text, std::int64_t sizeBefore) {
    if (WriteAsText(AsHandle(file), text)) {
        return true;
    }
    // Should the cut fail too, nothing more can be done for the file.
    LARGE_INTEGER size{};
    size.QuadPart = sizeBefore;
    if (SetFilePointerEx(AsHandle(file), size, nullptr, FILE_BEGIN) != FALSE) {
        static_cast<void>(SetEndOfFile(AsHandle(file)));
    }
    return false;
}

}  // namespace platform::filecalls
