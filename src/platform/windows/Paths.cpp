// Paths on Windows, where the server's own path form is the native one, in UTF-8 (the
// wide-character calls take it in UTF-16 and in the long-path form), what stands at them,
// and the renaming of files.
#include <string>

#include "platform/Platform.h"
#include "platform/windows/WidePath.h"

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

FolderState LookAtFolder(const std::string& nativePath) {
    const std::wstring path = FileCallPath(nativePath);
    if (path.empty()) {
        return FolderState::kUnknown;
    }
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FolderState::kFolder
                                                            : FolderState::kNotAFolder;
    }
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        // A file where a folder of the path should be.
        case ERROR_DIRECTORY:
            return FolderState::kMissing;
        default:
            return FolderState::kUnknown;
    }
}

bool RenameFileNoReplace(const std::string& fromNativePath, const std::string& toNativePath) {
    const std::wstring from = FileCallPath(fromNativePath);
    const std::wstring to = FileCallPath(toNativePath);
    if (from.empty() || to.empty()) {
        return false;
    }
    // Without MOVEFILE_REPLACE_EXISTING the move refuses a target that exists.
    return MoveFileExW(from.c_str(), to.c_str(), 0) != FALSE;
}

}  // namespace platform
