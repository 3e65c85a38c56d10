// The file classes of Files.h, written once for both systems on the calls that each system
// supplies (FileCalls.h).
#include "platform/Files.h"

#include "platform/FileCalls.h"

namespace platform {

using filecalls::kNoFile;

namespace {

// Closes the file that a class holds, if any, and leaves it holding none.
void CloseHeld(std::intptr_t& handle, std::int64_t& size) {
    if (handle != kNoFile) {
        filecalls::CloseFile(handle);
        handle = kNoFile;
        size = -1;
    }
}

}  // namespace

ReadOnlyFile::~ReadOnlyFile() {
    CloseHeld(handle, size);
}

OpenResult ReadOnlyFile::Open(const std::string& nativePath) {
    CloseHeld(handle, size);
    return filecalls::OpenRegularFile(nativePath, filecalls::Access::kRead, handle, size);
}

std::int64_t ReadOnlyFile::Size() const {
    return size;
}

std::int64_t ReadOnlyFile::ReadFromStart(char* buffer, std::int64_t count) const {
    if (handle == kNoFile) {
        return 0;
    }
    std::int64_t total = 0;
    while (total < count) {
        // Each read says where it starts, so that a second call starts from the beginning
        // again whatever an earlier one left behind.
        std::int64_t read = filecalls::ReadAt(handle, buffer + total, count - total, total);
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
    return filecalls::OpenRegularFile(nativePath, filecalls::Access::kUpdate, handle, size) ==
           OpenResult::kOpened;
}

bool UpdatableFile::IsOpen() const {
    return handle != kNoFile;
}

std::int64_t UpdatableFile::Size() const {
    return size;
}

bool UpdatableFile::AppendTextAndClose(const std::string& text) {
    if (handle == kNoFile) {
        return false;
    }
    bool written = filecalls::AppendWhole(handle, text, size);
    Close();
    return written;
}

void UpdatableFile::Close() {
    CloseHeld(handle, size);
}

bool AppendText(const std::string& nativePath, const std::string& text) {
    std::intptr_t file = kNoFile;
    std::int64_t size = -1;
    if (filecalls::OpenRegularFile(nativePath, filecalls::Access::kAppendOrCreate, file, size) !=
        OpenResult::kOpened) {
        return false;
    }
    bool written = filecalls::AppendWhole(file, text, size);
    filecalls::CloseFile(file);
    return written;
}

}  // namespace platform
