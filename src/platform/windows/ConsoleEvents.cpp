// The console control handler on Windows. The system calls it on a thread of its own.
#include "platform/windows/ConsoleEvents.h"

#include "platform/StopWait.h"

namespace {

// Who asks for the stop, as the log names it; nullptr for an event that asks for none.
const char* AskerOf(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            return "Ctrl+C received";
        case CTRL_BREAK_EVENT:
            return "Ctrl+Break received";
        case CTRL_CLOSE_EVENT:
            return "the console window is closing";
        case CTRL_LOGOFF_EVENT:
            return "the user is logging off";
        case CTRL_SHUTDOWN_EVENT:
            return "the system is shutting down";
        default:
            return nullptr;
    }
}

}  // namespace

namespace platform::consoleevents {

BOOL WINAPI OnConsoleEvent(DWORD event) {
    return AnswerConsoleEvent(event, kHoldMilliseconds);
}

BOOL AnswerConsoleEvent(DWORD event, DWORD holdMilliseconds) {
    const char* asker = AskerOf(event);
    if (asker == nullptr) {
        return FALSE;
    }
    const bool first = StopWait::Ask(asker);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        return first ? TRUE : FALSE;
    }
    // The process must not end before the stop has: it ends as soon as this returns. The
    // main thread's exit ends this thread, and the process with the status 0.
    Sleep(holdMilliseconds);
    return TRUE;
}

}  // namespace platform::consoleevents
