// The wait for the stop on Windows: standard input, read on a thread of its own, and the
// console's control events, which the system hands to the handler of ConsoleEvents.h on a
// thread of its own.
//
// Standard input is read with ReadFile, not with the C runtime's stream: a thread blocked in
// a read of the stream would hold the stream's lock, and the exit of the process flushes the
// streams.

#include "platform/StopWait.h"
#include "platform/StopRequest.h"
#include "platform/windows/ConsoleEvents.h"
#include "platform/windows/WindowsApi.h"

namespace {

// A console in its usual mode gives one line to a read.
constexpr DWORD kConsoleLine = 4096;
// The reader's exit codes.
constexpr DWORD kReadCharacter = 1;
constexpr DWORD kReadNothing = 0;

// Set by the first request, to end the wait; nullptr when it could not be made.
HANDLE requested = nullptr;
bool handlerSet = false;

// The reader's routine: reads from input, a handle of its own that it closes, what the stop
// takes (one byte; from a console, its line). Returns kReadCharacter when it read something,
// kReadNothing when the input has ended or failed.
DWORD WINAPI ReadStandardInput(LPVOID parameter) {
    HANDLE input = static_cast<HANDLE>(parameter);
    DWORD mode = 0;
    const bool console = GetConsoleMode(input, &mode) != FALSE;
    char bytes[kConsoleLine];
    DWORD outcome = kReadNothing;
    for (;;) {
        DWORD count = 0;
        SetLastError(ERROR_SUCCESS);
        const BOOL read = ReadFile(input, bytes, console ? kConsoleLine : 1, &count, nullptr);
        if (read != FALSE && count > 0) {
            outcome = kReadCharacter;
            break;
        }
        // Ctrl+C ends a console read with nothing read; the event itself comes to the handler,
        // and the input goes on.
        if (!console || GetLastError() != ERROR_OPERATION_ABORTED) {
            break;
        }
    }
    static_cast<void>(CloseHandle(input));
    return outcome;
}

// Starts the reader on a handle of its own, so that closing the standard input handle never
// pulls the handle from under a read. Returns nullptr when it cannot be started.
HANDLE StartReader() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    HANDLE process = GetCurrentProcess();
    HANDLE own = nullptr;
    if (DuplicateHandle(process, input, process, &own, 0, FALSE, DUPLICATE_SAME_ACCESS) == FALSE) {
        return nullptr;
    }
    HANDLE reader = CreateThread(nullptr, 0, ReadStandardInput, own, 0, nullptr);
    if (reader == nullptr) {
        static_cast<void>(CloseHandle(own));
    }
    return reader;
}

// Waits for standard input or a request. Returns what ended the wait for input; a request
// shows in the stop request. Input that cannot be read counts as failed.
platform::StopCause WaitForInputOrRequest() {
    if (platform::stoprequest::IsSet()) {
        return platform::StopCause::kInputEnded;
    }
    HANDLE reader = StartReader();
    if (reader == nullptr) {
        return platform::StopCause::kInputEnded;
    }
    HANDLE waited[2] = {reader, requested};
    const DWORD count = requested != nullptr ? 2 : 1;
    const DWORD ended = WaitForMultipleObjects(count, waited, FALSE, INFINITE);
    DWORD outcome = kReadNothing;
    if (ended == WAIT_OBJECT_0 && GetExitCodeThread(reader, &outcome) == FALSE) {
        outcome = kReadNothing;
    }
    // A reader still blocked in its read goes on; it ends with the process.
    static_cast<void>(CloseHandle(reader));
    return ended == WAIT_OBJECT_0 && outcome == kReadCharacter ? platform::StopCause::kInput
                                                               : platform::StopCause::kInputEnded;
}

}  // namespace

namespace platform {

StopWait::StopWait() {
    stoprequest::Clear();
    requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (requested == nullptr) {
        return;
    }
    handlerSet = SetConsoleCtrlHandler(consoleevents::OnConsoleEvent, TRUE) != FALSE;
}

StopWait::~StopWait() {
    if (handlerSet) {
        static_cast<void>(SetConsoleCtrlHandler(consoleevents::OnConsoleEvent, FALSE));
        handlerSet = false;
    }
    if (requested != nullptr) {
        static_cast<void>(CloseHandle(requested));
        requested = nullptr;
    }
    stoprequest::Clear();
}

StopReason StopWait::Wait() {
    const StopCause inputCause = WaitForInputOrRequest();
    const StopReason reason = stoprequest::EndWait(inputCause);
    return reason;
}

bool StopWait::Ask(const char* asker) noexcept {
    if (!stoprequest::Make(asker)) {
        return false;
    }
    if (requested != nullptr) {
        static_cast<void>(SetEvent(requested));
    }
    return true;
}

}  // namespace platform
