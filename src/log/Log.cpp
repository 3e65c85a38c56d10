#include "log/Log.h"

#include <cstdio>
#include <mutex>
#include <new>
#include <utility>

#include "log/LogFile.h"

namespace {

// One lock for every log of the process, so that two calls never interleave their console
// lines or race between the size test, the move aside and the append of the one file.
std::mutex writeLock;

}  // namespace

Log& Log::Instance() {
    // Never destroyed: a thread that is still logging while the process exits must not
    // meet a destroyed object. Made in storage of its own, since the first call may come
    // when memory has run out: an empty Log allocates nothing.
    alignas(Log) static unsigned char storage[sizeof(Log)];
    static Log* const instance = new (storage) Log();
    return *instance;
}

Log::Log(std::string folderPath, TimeSource clockSource)
    : folder(std::move(folderPath)), clock(std::move(clockSource)) {}

void Log::Info(const std::string& message) {
    Write(message, "Info");
}

void Log::Error(const std::string& message) {
    Write(message, "Error");
}

void Log::Write(const std::string& message, const std::string& level) {
    std::lock_guard<std::mutex> guard(writeLock);
    // The bytes of printf's "%s: %s\n", each text up to its first zero byte, without the
    // cost of reading a format or of building the line first.
    static_cast<void>(std::fputs(level.c_str(), stdout));
    static_cast<void>(std::fputs(": ", stdout));
    static_cast<void>(std::fputs(message.c_str(), stdout));
    static_cast<void>(std::fputc('\n', stdout));
    // Standard output is held in a buffer when it is a pipe or a file; the line must be
    // visible at once.
    static_cast<void>(std::fflush(stdout));
    try {
        std::string text;
        text.reserve(level.size() + message.size() + 3);
        text.append(level).append(" - ").append(message);
        AppendToFile(text);
    } catch (...) {
        // Only memory running out gets here, from the strings of the line: the line is lost
        // for the file, the console has it, and the caller goes on.
    }
}

void Log::AppendToFile(const std::string& text) const {
    if (!folder) {
        LogFile file;
        file.AddLine(text);
        return;
    }
    LogFile file(*folder, clock);
    file.AddLine(text);
}
