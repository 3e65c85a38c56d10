// A StopWait made, waited on and destroyed on a thread of its own, so that a wait that never
// ends fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include "platform/StopWait.h"
#include "support/RunAside.h"

// How long a test waits for what should come at once.
inline constexpr std::chrono::seconds kLongestWait{30};

// What the wait gave, and what duringStop gave once the wait had returned, while the
// StopWait still lived.
template <typename Late>
struct WaitOutcome {
    platform::StopReason reason;
    Late late;
};

// Makes the StopWait on a thread of its own, runs beforeWait there, and returns, with the
// future of the outcome, once beforeWait has run. duringStop runs on that thread after the
// wait. Both must hold copies of all that they use.
template <typename BeforeWait, typename DuringStop>
auto WaitAside(BeforeWait beforeWait, DuringStop duringStop) {
    auto made = std::make_shared<std::promise<void>>();
    std::future<void> isMade = made->get_future();
    auto outcome =
        RunAside([made, beforeWait = std::move(beforeWait), duringStop = std::move(duringStop)] {
            platform::StopWait stopWait;
            beforeWait();
            made->set_value();
            WaitOutcome<decltype(duringStop())> result{};
            result.reason = stopWait.Wait();
            result.late = duringStop();
            return result;
        });
    static_cast<void>(isMade.wait_for(kLongestWait));
    return outcome;
}

template <typename DuringStop>
auto WaitAside(DuringStop duringStop) {
    return WaitAside([] {}, std::move(duringStop));
}

// The outcome once it has come, or a failure of the test after kLongestWait.
template <typename Outcome>
bool HasCome(std::future<Outcome>& outcome) {
    return outcome.wait_for(kLongestWait) == std::future_status::ready;
}
