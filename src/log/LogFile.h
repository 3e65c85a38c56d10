#pragma once

#include <cstdint>
#include <string>

#include "log/Timestamp.h"
#include "platform/Platform.h"

// The largest log file that stays in place; a larger one is moved aside.
inline constexpr std::int32_t kLogFileSizeLimit = 1048576;

// The name of the log file inside its folder.
inline constexpr const char* kLogFileName = "log.txt";

// A short-lived writer of the log file: construct it, add a line, destroy it. Constructing
// it moves an oversized log file aside; destroying it appends the added lines to the file.
// Nothing is kept between two objects but the files on disk.
class LogFile {
  public:
    // Aims at log.txt in the executable's folder, with the system clock. When the server
    // cannot find its own folders (see ReadExecutablePath), the object aims at no file and
    // writes nothing.
    LogFile();

    // Aims at log.txt in folder, given in the server's form with "\" between folders and
    // ending in "\" (an empty folder is the current folder), with timestamps read from clock.
    LogFile(const std::string& folder, TimeSource clock);

    // Flushes the added lines to the file.
    ~LogFile();

    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Adds one line, the current timestamp, ": ", text and "\n", to the text that the next
    // Flush writes. Writes nothing to disk.
    void AddLine(const std::string& text);

    // Appends the added lines to the log file and forgets them. When the file cannot be
    // opened, nothing is written and the lines are kept; with no line added since the last
    // flush, the file is not touched. Never fails its caller.
    void Flush();

  private:
    void MoveAsideIfOversized(const std::string& folder);

    std::string logPath;
    std::string pendingText;
    TimeSource clock;
    // The log file as the size test opened it, kept for the append of this object only.
    platform::UpdatableFile file;
};

// Returns the folder of executablePath, ending in its last "\", or an empty text when the
// path holds no "\".
std::string LogFolderOf(const std::string& executablePath);
