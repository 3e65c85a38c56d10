// The console web server: serves the web root on port 80 until Enter is pressed, standard
// input ends, or the system asks it to stop.
#include <cstdio>
#include <exception>
#include <string>

#include "app/HTTPServer.h"
#include "common/CheckedExecutablePath.h"
#include "log/ConsoleQueue.h"
#include "log/Log.h"
#include "platform/StopWait.h"

namespace {

// Tells the operator why the server stops, unless it was the operator's Enter.
void LogStopReason(const platform::StopReason& reason) {
    if (reason.cause == platform::StopCause::kInputEnded) {
        Log::Instance().Info("standard input has ended: stopping");
    } else if (reason.cause == platform::StopCause::kAsked) {
        Log::Instance().Info(std::string(reason.asker) + ": stopping");
    }
}

}  // namespace

int main() {
    // First, before any thread exists: from here on the system's requests to stop (Ctrl+C,
    // SIGTERM, the console window's close...) end the wait below instead of the process.
    platform::StopWait stopWait;
    try {
        // Said once, at the start: without its own folders the server still runs, but it
        // serves no file and keeps no log file, and the operator must know why.
        const std::string& problem = ExecutablePathProblem();
        if (!problem.empty()) {
            Log::Instance().Error(problem);
        }
        HTTPServer server;
        // Through the console's queue, as every log line: the console may take nothing.
        static_cast<void>(ConsoleQueue::Instance().Append({"Press Enter to quit...\n\n"}));
        // Every way of ending the wait stops the server the same way, as the server's
        // destruction at the end of this block does.
        LogStopReason(stopWait.Wait());
    } catch (const std::exception& error) {
        Log::Instance().Error(error.what());
    } catch (...) {
        Log::Instance().Error("Unexpected error.");
    }
    Log::Instance().Info("Application terminated.");
    return 0;
}
