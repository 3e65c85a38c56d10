#include "http/WebRoot.h"

#include <optional>

#include "common/CheckedExecutablePath.h"
#include "common/FindLastBackslash.h"

namespace {

const char* const kWebRootName = "webroot";

}  // namespace

std::string WebRootFor(const std::string& executablePath) {
    std::string::size_type executableCut = FindLastBackslash(executablePath);
    if (executableCut == std::string::npos) {
        return std::string();
    }
    std::string folder = executablePath.substr(0, executableCut);
    std::string::size_type folderCut = FindLastBackslash(folder);
    // In the root folder of a drive only the drive ("C:") is left, and it goes too: the web
    // root is then relative, taken against the current folder.
    std::string parent =
        folderCut == std::string::npos ? std::string() : folder.substr(0, folderCut + 1);
    return parent + kWebRootName;
}

std::string GetWebRoot() {
    const std::optional<std::string>& executablePath = ReadExecutablePath();
    if (!executablePath) {
        return std::string();
    }
    return WebRootFor(*executablePath);
}
