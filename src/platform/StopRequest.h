// The process's one stop request, which each system's StopWait keeps here: set once, by
// whichever comes first, a request (its asker) or the end of the wait. Lock-free, so that a
// signal handler may make a request.
#pragma once

#include "platform/StopWait.h"

namespace platform::stoprequest {

// Forgets the request and the end of the wait: a StopWait begins with neither.
void Clear() noexcept;

// Returns whether a request has been made or the wait has ended.
bool IsSet() noexcept;

// Makes asker's request. Returns true when it is the first; false when a request has been
// made already or the wait has ended.
bool Make(const char* asker) noexcept;

// Ends the wait, after which every request is answered false. Returns why the wait ended:
// the request, with its asker, when one was made; otherwise inputCause.
StopReason EndWait(StopCause inputCause) noexcept;

}  // namespace platform::stoprequest
