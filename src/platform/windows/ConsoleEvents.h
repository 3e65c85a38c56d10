// The console control handler that StopWait sets on Windows: what it makes of each of the
// console's events.
#pragma once

#include "platform/windows/WindowsApi.h"

namespace platform::consoleevents {

// How long the handler of a close, log-off or shutdown holds the process at most. The system
// ends the process as soon as that handler returns, and 5 seconds after a close at the
// latest: the stop must fit in that time.
inline constexpr DWORD kHoldMilliseconds = 5000;

// The handler that StopWait sets: AnswerConsoleEvent with kHoldMilliseconds.
BOOL WINAPI OnConsoleEvent(DWORD event);

// Answers one console event as the handler does: Ctrl+C, Ctrl+Break, the console window's
// close, the user's log-off and the system's shutdown each ask for the stop (StopWait::Ask).
// Ctrl+C and Ctrl+Break return at once: TRUE for the first request, so that the process goes
// on and stops as at Enter; FALSE once a stop has been asked for or is under way, so that the
// system's own handling ends the process at once. A close, log-off or shutdown holds the
// calling thread for holdMilliseconds, while the stop goes on and the process exits with its
// own status, then returns TRUE. Any other event: FALSE, and no request.
BOOL AnswerConsoleEvent(DWORD event, DWORD holdMilliseconds);

}  // namespace platform::consoleevents
