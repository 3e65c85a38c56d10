#include "log/Log.h"

#include <mutex>
#include <new>
#include <string_view>
#include <utility>

#include "log/ConsoleQueue.h"
#include "log/LogFile.h"

namespace {

// One lock for every log of the process, so that the console shows the lines in the order
// of the file and two calls never race between the size test, the move aside and the
// append of the one file.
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

Log::Log(std::string folderPath, TimeSource clockSource, ConsoleQueue* consoleQueue)
    : folder(std::move(folderPath)), clock(std::move(clockSource)), console(consoleQueue) {}

void Log::Info(const std::string& message) {
    Write(message, "Info");
}

void Log::Error(const std::string& message) {
    Write(message, "Error");
}

void Log::ErrorWithReason(const std::string& message, const std::string& reason) {
    if (reason.empty()) {
        Error(message);
        return;
    }
    std::lock_guard<std::mutex> guard(writeLock);
    // One text for the queue, so that nothing queued by others (the prompt) comes between.
    ConsoleQueue& queue = console != nullptr ? *console : ConsoleQueue::Instance();
    static_cast<void>(queue.Append({"Error: ", std::string_view(message.c_str()),
                                    "\nError: ", std::string_view(reason.c_str()), "\n"}));
    AppendFileLine("Error", message);
    AppendFileLine("Error", reason);
}

void Log::Write(const std::string& message, const std::string& level) {
    std::lock_guard<std::mutex> guard(writeLock);
    // The bytes of printf's "%s: %s\n", each text up to its first zero byte. Queued, never
    // waited for: a console that takes nothing must not hold the caller. A line that the
    // queue has no room for is counted there; the file still gets it.
    ConsoleQueue& queue = console != nullptr ? *console : ConsoleQueue::Instance();
    static_cast<void>(queue.Append(
        {std::string_view(level.c_str()), ": ", std::string_view(message.c_str()), "\n"}));
    AppendFileLine(level, message);
}

void Log::AppendFileLine(const std::string& level, const std::string& message) const noexcept {
    try {
        std::string text;
        text.reserve(level.size() + message.size() + 3);
        text.append(level).append(" - ").append(message);
        AppendToFile(text);
    } catch (...) {
        // Only memory running out gets here, from the strings of the line: the line is lost
        // for the file, the console's queue has it, and the caller goes on.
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
