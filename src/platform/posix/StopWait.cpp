// The wait for the stop on POSIX: standard input and the signals SIGINT, SIGTERM and SIGHUP.
//
// The signals are blocked on the thread that makes the StopWait, before any other thread
// exists, so every thread inherits them blocked: no signal interrupts a call of the serving
// threads. The waiting thread lets them in only inside ppoll, which waits on standard input
// and on a pipe of its own at once: a signal caught there ends the wait by interrupting it,
// and Ask from any other thread, or from a signal caught on a thread that was there before
// the StopWait, writes a byte to the pipe. Once the wait has returned, that thread lets
// SIGINT in for good, and its handler ends the process; SIGTERM and SIGHUP stay blocked and
// pending until the StopWait drops them.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>

#include "platform/StopRequest.h"
#include "platform/StopWait.h"

namespace {

struct StopSignal {
    int number;
    const char* asker;
};

constexpr StopSignal kStopSignals[] = {
    {SIGINT, "SIGINT received"},
    {SIGTERM, "SIGTERM received"},
    {SIGHUP, "SIGHUP received"},
};
constexpr std::size_t kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];

// A terminal in its usual mode gives at most one line to a read, and the longest it keeps.
constexpr std::size_t kTerminalLine = 4096;

// The pipe's ends; -1 while no StopWait lives. The write end is read by Ask, which a signal
// handler calls.
std::atomic<int> wakeWriteEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free);
int wakeReadEnd = -1;
// Whether descriptor 0 was open when the StopWait was made: a descriptor opened later under
// that number is no standard input.
bool inputOpen = false;

// What the StopWait took, to give back.
sigset_t takenSignals;
sigset_t maskBefore;
struct sigaction actionsBefore[kStopSignalCount];
bool taken[kStopSignalCount] = {};

const char* AskerOf(int number) {
    for (const StopSignal& signal : kStopSignals) {
        if (signal.number == number) {
            return signal.asker;
        }
    }
    return "a signal received";
}

// Ends the process as the signal would have ended it without the StopWait, so that whoever
// started it learns how it ended. number is blocked while its handler runs: it is delivered
// once the handler returns.
void EndAsBySignal(int number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    static_cast<void>(sigaction(number, &action, nullptr));
    static_cast<void>(raise(number));
}

void OnStopSignal(int number) {
    const int savedErrno = errno;
    if (!platform::StopWait::Ask(AskerOf(number)) && number == SIGINT) {
        EndAsBySignal(number);
    }
    errno = savedErrno;
}

// Chooses the signals to take: those that the process was not started to ignore.
void ChooseSignals() {
    sigemptyset(&takenSignals);
    for (std::size_t index = 0; index < kStopSignalCount; ++index) {
        if (sigaction(kStopSignals[index].number, nullptr, &actionsBefore[index]) == 0 &&
            actionsBefore[index].sa_handler != SIG_IGN) {
            sigaddset(&takenSignals, kStopSignals[index].number);
        }
    }
}

// Sets the handler of each chosen signal, once they are blocked. A signal whose handler
// cannot be set is given back as it was.
void TakeSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    action.sa_mask = takenSignals;
    // A thread that was there before the StopWait may catch a signal too: its calls go on.
    // ppoll is never restarted, so the wait still learns of the signal.
    action.sa_flags = SA_RESTART;
    for (std::size_t index = 0; index < kStopSignalCount; ++index) {
        const int number = kStopSignals[index].number;
        if (sigismember(&takenSignals, number) != 1) {
            continue;
        }
        if (sigaction(number, &action, nullptr) == 0) {
            taken[index] = true;
            continue;
        }
        sigdelset(&takenSignals, number);
        sigset_t single;
        sigemptyset(&single);
        sigaddset(&single, number);
        static_cast<void>(pthread_sigmask(SIG_UNBLOCK, &single, nullptr));
    }
}

void RestoreSignals() {
    for (std::size_t index = 0; index < kStopSignalCount; ++index) {
        if (taken[index]) {
            static_cast<void>(
                sigaction(kStopSignals[index].number, &actionsBefore[index], nullptr));
            taken[index] = false;
        }
    }
}

// Takes, without acting on them, the taken signals that are still pending: the requests
// that came during the stop and changed nothing.
void DropPendingSignals() {
    const timespec noWait{};
    while (sigtimedwait(&takenSignals, nullptr, &noWait) > 0) {
    }
}

void DrainWakeUps() {
    char bytes[64];
    while (read(wakeReadEnd, bytes, sizeof bytes) > 0) {
    }
}

// Reads what the stop takes from standard input, once poll has found it ready. Returns
// false when the read must be tried again; otherwise sets cause.
bool ReadInput(platform::StopCause& cause) {
    char bytes[kTerminalLine];
    const std::size_t wanted = isatty(STDIN_FILENO) != 0 ? sizeof bytes : 1;
    const ssize_t count = read(STDIN_FILENO, bytes, wanted);
    if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        return false;
    }
    cause = count > 0 ? platform::StopCause::kInput : platform::StopCause::kInputEnded;
    return true;
}

// Waits for standard input or a request. Returns what ended the wait for input; a request
// shows in the stop request.
platform::StopCause WaitForInputOrRequest() {
    sigset_t waitMask;
    static_cast<void>(pthread_sigmask(SIG_SETMASK, nullptr, &waitMask));
    for (const StopSignal& signal : kStopSignals) {
        if (sigismember(&takenSignals, signal.number) == 1) {
            sigdelset(&waitMask, signal.number);
        }
    }
    platform::StopCause cause = platform::StopCause::kInputEnded;
    if (!inputOpen) {
        return cause;
    }
    while (!platform::stoprequest::IsSet()) {
        pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeReadEnd, POLLIN, 0}};
        const nfds_t count = wakeReadEnd >= 0 ? 2 : 1;
        if (ppoll(watched, count, nullptr, &waitMask) < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The wait itself cannot be made: standard input cannot be read.
            return platform::StopCause::kInputEnded;
        }
        if (count == 2 && watched[1].revents != 0) {
            DrainWakeUps();
            continue;
        }
        if ((watched[0].revents & POLLNVAL) != 0) {
            return platform::StopCause::kInputEnded;
        }
        if (watched[0].revents != 0 && ReadInput(cause)) {
            return cause;
        }
    }
    return cause;
}

}  // namespace

namespace platform {

StopWait::StopWait() {
    stoprequest::Clear();
    sigemptyset(&takenSignals);
    // Looked at before the pipe is made, which would take descriptor 0 if it were free.
    inputOpen = fcntl(STDIN_FILENO, F_GETFD) != -1;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    wakeReadEnd = ends[0];
    wakeWriteEnd.store(ends[1]);
    ChooseSignals();
    // Blocked before their handler is set, so that none is caught on this thread outside the
    // wait.
    static_cast<void>(pthread_sigmask(SIG_BLOCK, &takenSignals, &maskBefore));
    TakeSignals();
}

StopWait::~StopWait() {
    const int writeEnd = wakeWriteEnd.exchange(-1);
    if (writeEnd < 0) {
        return;
    }
    static_cast<void>(pthread_sigmask(SIG_BLOCK, &takenSignals, nullptr));
    DropPendingSignals();
    RestoreSignals();
    static_cast<void>(pthread_sigmask(SIG_SETMASK, &maskBefore, nullptr));
    static_cast<void>(close(writeEnd));
    static_cast<void>(close(wakeReadEnd));
    wakeReadEnd = -1;
    stoprequest::Clear();
}

StopReason StopWait::Wait() {
    const StopCause inputCause = WaitForInputOrRequest();
    const StopReason reason = stoprequest::EndWait(inputCause);
    // From now on a SIGINT reaches this thread, where its handler ends the process.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    if (sigismember(&takenSignals, SIGINT) == 1) {
        sigaddset(&interrupt, SIGINT);
    }
    static_cast<void>(pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr));
    return reason;
}

bool StopWait::Ask(const char* asker) noexcept {
    if (!stoprequest::Make(asker)) {
        return false;
    }
    const int writeEnd = wakeWriteEnd.load();
    if (writeEnd >= 0) {
        const char wake = 1;
        // A full pipe holds wake-ups enough already.
        static_cast<void>(write(writeEnd, &wake, 1));
    }
    return true;
}

}  // namespace platform
