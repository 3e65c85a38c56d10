#pragma once

#include <optional>
#include <string>

#include "log/Timestamp.h"

// The process's log. Every line goes to standard output as "level: message" and is
// appended, with a timestamp, to the log file as "timestamp: level - message". Calls from
// different threads are serialised. Logging never fails its caller.
class Log {
  public:
    // Returns the process's log, aimed at log.txt in the executable's folder.
    static Log& Instance();

    // A log aimed at log.txt in folder (server form, ending in "\"), with timestamps read
    // from clock. For tests; the server uses Instance.
    Log(std::string folder, TimeSource clock);

    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Logs message at the level "Info".
    void Info(const std::string& message);

    // Logs message at the level "Error".
    void Error(const std::string& message);

    // Prints "level: message" to standard output at once, then appends
    // "timestamp: level - message" to the log file, moving an oversized file aside first.
    // Never throws: when the file cannot take the line, or memory runs out, the line is
    // lost for the file and the console still has it.
    void Write(const std::string& message, const std::string& level);

  private:
    Log() = default;

    void AppendToFile(const std::string& text) const;

    // Empty: the executable's folder, with the system clock.
    std::optional<std::string> folder;
    TimeSource clock;
};
