#pragma once

#include <optional>
#include <string>

#include "log/ConsoleQueue.h"
#include "log/Timestamp.h"

// The process's log. Every line goes to the console as "level: message", through the
// process's console queue (ConsoleQueue.h), and is appended, with a timestamp, to the log
// file as "timestamp: level - message". Calls from different threads are serialised, and
// the console shows the lines in the order of the file. Logging never fails its caller
// and never waits for the console.
class Log {
  public:
    // Returns the process's log, aimed at log.txt in the executable's folder.
    static Log& Instance();

    // A log aimed at log.txt in folder (server form, ending in "\"), with timestamps read
    // from clock, and at console, or at the process's console when it is nullptr. For
    // tests; the server uses Instance.
    Log(std::string folder, TimeSource clock, ConsoleQueue* console = nullptr);

    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Logs message at the level "Info".
    void Info(const std::string& message);

    // Logs message at the level "Error".
    void Error(const std::string& message);

    // Logs message, then reason when it is not empty, both at the level "Error" and as
    // Write does, with no other line between them on the console or in the file: the
    // reason reads as the line that says why. Never throws.
    void ErrorWithReason(const std::string& message, const std::string& reason);

    // Queues "level: message" for the console, each text up to its first zero byte (shown
    // at once when the console takes output, later when it does not, and past the queue's
    // bound dropped and counted), then appends "timestamp: level - message" to the log
    // file, moving an oversized file aside first: the file line is on disk when the call
    // returns. Never throws: when the file cannot take the line, or memory runs out, the
    // line is lost for the file and still goes to the console.
    void Write(const std::string& message, const std::string& level);

  private:
    Log() = default;

    // Appends "timestamp: level - message" to the log file. Never throws: when memory runs
    // out, the line is lost for the file.
    void AppendFileLine(const std::string& level, const std::string& message) const noexcept;

    void AppendToFile(const std::string& text) const;

    // Empty: the executable's folder, with the system clock.
    std::optional<std::string> folder;
    TimeSource clock;
    // nullptr: the process's console.
    ConsoleQueue* console = nullptr;
};
