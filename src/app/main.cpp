// The console web server: serves the web root on port 80 until Enter is pressed.
#include <cstdio>
#include <exception>
#include <string>

#include "app/HTTPServer.h"
#include "common/ExecutablePath.h"
#include "log/ConsoleQueue.h"
#include "log/Log.h"

int main() {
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
        // One character ends the wait: the operator's Enter, or the end of the input.
        static_cast<void>(std::getchar());
    } catch (const std::exception& error) {
        Log::Instance().Error(error.what());
    } catch (...) {
        Log::Instance().Error("Unexpected error.");
    }
    Log::Instance().Info("Application terminated.");
    return 0;
}
