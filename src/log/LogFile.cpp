#include "log/LogFile.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/CheckedExecutablePath.h"
#include "common/FindLastBackslash.h"
#include "platform/Platform.h"

namespace {

// A moved-aside log file's name: the timestamp of 19 characters, a blank and log.txt. The
// start check leaves room for it after the executable's folder.
static_assert(19 + 1 + std::char_traits<char>::length(kLogFileName) <= kLongestOwnFileName,
              "the start check leaves room for the name of a moved-aside log file");

// A measured size as the size test takes it: an unknown size counts as empty, and a size
// past the range still counts as oversized rather than wrapping to a small size.
std::int32_t ToFileSize(std::int64_t size) {
    if (size < 0) {
        return 0;
    }
    if (size > std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(size);
}

}  // namespace

LogFile::LogFile() : clock(CurrentTime) {
    const std::optional<std::string>& executablePath = ReadExecutablePath();
    // Without its own path the server cannot know its folder; any other folder would put
    // the log where nobody looks for it, so the line goes to the console only.
    if (!executablePath) {
        return;
    }
    MoveAsideIfOversized(LogFolderOf(*executablePath));
}

LogFile::LogFile(const std::string& folder, TimeSource clockSource)
    : clock(std::move(clockSource)) {
    MoveAsideIfOversized(folder);
}

LogFile::~LogFile() {
    Flush();
}

void LogFile::AddLine(const std::string& text) {
    const std::string timestamp = FormatTimestamp(false, clock());
    pendingText.reserve(pendingText.size() + timestamp.size() + text.size() + 3);
    pendingText.append(timestamp).append(": ").append(text).append(1, '\n');
}

void LogFile::Flush() {
    // With nothing added since the last flush there is nothing to write, and the file is
    // neither opened again nor made.
    if (logPath.empty() || pendingText.empty()) {
        return;
    }
    try {
        // Appended in text mode: each "\n" reaches the file as the platform's line end. The
        // file that the size test opened takes the lines, and is closed after them; without
        // it the file is opened, and created when missing, by its path.
        const bool written =
            file.IsOpen() ? file.AppendTextAndClose(pendingText)
                          : platform::AppendText(platform::ToNativePath(logPath), pendingText);
        if (written) {
            pendingText.clear();
        }
    } catch (...) {
        // Logging never fails its caller; the line is lost.
        return;
    }
}

void LogFile::MoveAsideIfOversized(const std::string& folder) {
    logPath = folder + kLogFileName;
    const std::string& path = logPath;
    // One open serves the size test and the append: the same file, opened for update, that
    // the size test alone would open.
    if (!file.Open(platform::ToNativePath(path)) || ToFileSize(file.Size()) <= kLogFileSizeLimit) {
        return;
    }
    const std::string asidePath = folder + FormatTimestamp(true, clock()) + " " + kLogFileName;
    // Never replaces an earlier moved-aside file. When the move fails, the line goes to the
    // oversized file, which is still open, and the next log call tries again; when it
    // succeeds, the open file is the one moved aside and the line starts a new log.txt.
    if (platform::RenameFileNoReplace(platform::ToNativePath(path),
                                      platform::ToNativePath(asidePath))) {
        file.Close();
    }
}

std::string LogFolderOf(const std::string& executablePath) {
    // No backslash gives npos, and npos + 1 is 0: the empty folder.
    return executablePath.substr(0, FindLastBackslash(executablePath) + 1);
}
