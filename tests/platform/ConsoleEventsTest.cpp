// The wait for the stop on Windows: the console control handler, called here as the system
// calls it, on a thread of its own. Its events cannot be raised under Wine except Ctrl+C
// (see tests/e2e/README.md), so the handler is called directly.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "WaitAside.h"
#include "platform/StopWait.h"
#include "platform/windows/ConsoleEvents.h"
#include "support/RunAside.h"
#include "support/TestPlatform.h"

namespace {

using platform::StopCause;
using platform::StopWait;
using platform::consoleevents::AnswerConsoleEvent;

struct ConsoleEvent {
    DWORD event;
    const char* asker;
    // Whether a second one, during the stop, is left to the system, which ends the process.
    bool secondEndsTheProcess;
};

const ConsoleEvent kConsoleEvents[] = {
    {CTRL_C_EVENT, "Ctrl+C received", true},
    {CTRL_BREAK_EVENT, "Ctrl+Break received", true},
    {CTRL_CLOSE_EVENT, "the console window is closing", false},
    {CTRL_LOGOFF_EVENT, "the user is logging off", false},
    {CTRL_SHUTDOWN_EVENT, "the system is shutting down", false},
};

TEST(ConsoleEvents, EachEventEndsTheWaitAndASecondCtrlCOrBreakIsLeftToTheSystem) {
    for (const ConsoleEvent& console : kConsoleEvents) {
        SCOPED_TRACE(console.asker);
        testplatform::StandardInputPipe input;
        ASSERT_TRUE(input.IsReady());
        const DWORD event = console.event;
        auto outcome = WaitAside([event] { return AnswerConsoleEvent(event, 0); });
        auto answer = RunAside([event] { return AnswerConsoleEvent(event, 0); });
        ASSERT_TRUE(HasCome(answer));
        EXPECT_EQ(answer.get(), TRUE);
        ASSERT_TRUE(HasCome(outcome));
        const auto result = outcome.get();
        EXPECT_EQ(result.reason.cause, StopCause::kAsked);
        EXPECT_STREQ(result.reason.asker, console.asker);
        EXPECT_EQ(result.late, console.secondEndsTheProcess ? FALSE : TRUE);
    }
}

TEST(ConsoleEvents, TheHandlerOfACloseHoldsTheProcessWhileTheStopGoesOn) {
    testplatform::StandardInputPipe input;
    ASSERT_TRUE(input.IsReady());
    auto outcome = WaitAside([] { return 0; });
    const auto start = std::chrono::steady_clock::now();
    auto answer =
        RunAside([] { return platform::consoleevents::OnConsoleEvent(CTRL_CLOSE_EVENT); });
    ASSERT_TRUE(HasCome(outcome));
    EXPECT_STREQ(outcome.get().reason.asker, "the console window is closing");
    // The wait has ended, and the stop could go on, while the handler still holds.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    ASSERT_TRUE(HasCome(answer));
    EXPECT_EQ(answer.get(), TRUE);
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(platform::consoleevents::kHoldMilliseconds / 2));
}

TEST(ConsoleEvents, AnotherEventAsksForNothing) {
    testplatform::StandardInputPipe input;
    ASSERT_TRUE(input.IsReady());
    auto outcome = WaitAside([] { return 0; });
    // An event number that the system does not send.
    EXPECT_EQ(AnswerConsoleEvent(7, 0), FALSE);
    EXPECT_TRUE(StopWait::Ask("the request after it"));
    ASSERT_TRUE(HasCome(outcome));
    EXPECT_STREQ(outcome.get().reason.asker, "the request after it");
}

}  // namespace
