// The wait for the stop: the operator's Enter, the end of standard input, or a stop that the
// system asks for. Implemented in StopWait.cpp of each system.
//
// The system's requests are, on POSIX, the signals SIGINT (Ctrl+C at a terminal), SIGTERM
// (a service manager's stop) and SIGHUP (the terminal closed), and on Windows the console's
// events Ctrl+C, Ctrl+Break, the console window's close, the user's log-off and the system's
// shutdown. While a StopWait lives, none of them ends the process by itself: each ends the
// wait, and the process stops as it does at Enter.
#pragma once

namespace platform {

// What ended the wait.
enum class StopCause {
    // A character from standard input: the operator's Enter.
    kInput,
    // Standard input has ended, failed, or is not there.
    kInputEnded,
    // The system asked for the stop, or Ask was called.
    kAsked,
};

struct StopReason {
    StopCause cause = StopCause::kInputEnded;
    // For kAsked, who asked, as the log names it ("SIGTERM received"); otherwise nullptr.
    const char* asker = nullptr;
};

// Takes the system's stop requests for the process for as long as it lives. One at a time in
// a process; made, waited on and destroyed on one thread.
//
// Once a stop has been asked for, or Wait has returned, a second request is answered so:
// POSIX: SIGINT ends the process at once, as the system ends it by default (the operator's
// second Ctrl+C); SIGTERM and SIGHUP change nothing (service managers and a closing terminal
// may send them more than once). Windows: Ctrl+C and Ctrl+Break end the process at once, as
// the system does by default; the handler of a close, log-off or shutdown holds the process
// while the stop goes on, as for the first request.
class StopWait {
  public:
    // Takes the requests: made at the very start of main, before any other thread exists, so
    // that on POSIX every thread made later inherits the signals blocked and no call of theirs
    // is interrupted by one. A request that the process was started to ignore (nohup's SIGHUP)
    // stays ignored. Never fails: what cannot be set up keeps the system's own handling, and
    // Wait still waits for standard input.
    StopWait();

    // Gives the requests back as they were before it was made. A request that came during
    // the stop and changed nothing is dropped, not acted on.
    ~StopWait();

    StopWait(const StopWait&) = delete;
    StopWait& operator=(const StopWait&) = delete;

    // Waits until one character has been read from standard input (only that one is taken
    // from a pipe or a file; from a terminal or a console, its line, as the C runtime reads
    // it), until standard input has ended or failed, or until a stop has been asked for, and
    // says which came first; a request made before the call ends it at once. Called once.
    StopReason Wait();

    // Asks for the stop, as the system's requests do: safe from any thread and, on POSIX,
    // from a signal handler. asker names who asks and must outlive the process (a literal).
    // Returns true for the first request; false when a stop has been asked for already or is
    // under way (Wait has returned).
    static bool Ask(const char* asker) noexcept;
};

}  // namespace platform
