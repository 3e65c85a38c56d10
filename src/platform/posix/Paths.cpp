// Paths on POSIX, where "\" in the server's paths stands for "/", what stands at them, and
// the renaming of files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

FolderState LookAtFolder(const std::string& nativePath) {
    struct stat status {};
    if (stat(nativePath.c_str(), &status) == 0) {
        return S_ISDIR(status.st_mode) ? FolderState::kFolder : FolderState::kNotAFolder;
    }
    switch (errno) {
        case ENOENT:
            // A link whose target is missing is an entry all the same, but not a folder.
            return lstat(nativePath.c_str(), &status) == 0 ? FolderState::kNotAFolder
                                                           : FolderState::kMissing;
        case ENOTDIR:
            return FolderState::kMissing;
        default:
            return FolderState::kUnknown;
    }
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
