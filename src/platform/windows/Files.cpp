// Paths on Windows, where the server's own path form is the native one, in UTF-8 (the
// wide-character calls take it in UTF-16 and in the long-path form), and the renaming of
// files.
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
