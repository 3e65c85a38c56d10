/*
 * A single atomic pointer holds the whole state: it is null until Make or EndWait swaps in a
 * value, so the first of them wins and later ones change nothing until Clear.
 */
#include "platform/StopRequest.h"

#include <atomic>

namespace platform::stoprequest {

namespace {

// Stands for the end of the wait, in place of an asker.
const char kWaitEnded[] = "";
std::atomic<const char*> request{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

}  // namespace

void Clear() noexcept {
    request.store(nullptr);
}

bool IsSet() noexcept {
    return request.load() != nullptr;
}

bool Make(const char* asker) noexcept {
    const char* none = nullptr;
    return request.compare_exchange_strong(none, asker);
}

StopReason EndWait(StopCause inputCause) noexcept {
    const char* none = nullptr;
    StopReason reason;
    if (request.compare_exchange_strong(none, kWaitEnded)) {
        reason.cause = inputCause;
    } else {
        reason.cause = StopCause::kAsked;
        // The failed exchange has written the pointer it found into none, which therefore no
        // longer holds null here.
        reason.asker = none;
    }
    return reason;
}

}  // namespace platform::stoprequest
