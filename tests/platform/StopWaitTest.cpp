// The wait for the stop on either system: what ends it, what it takes from standard input,
// and a request from another thread, as the system's handlers make it.
#include <gtest/gtest.h>

#include <string>

#include "WaitAside.h"
#include "platform/StopWait.h"
#include "support/RunAside.h"
#include "support/TestPlatform.h"

namespace {

using platform::StopCause;
using platform::StopWait;

// Asks once the stop is under way: a request then is a second one.
bool AskDuringTheStop() {
    return StopWait::Ask("a request during the stop");
}

TEST(StopWait, EachWayOfEndingTheWaitIsToldAndOnlyOneByteOfAPipeIsTaken) {
    const char* const kAsker = "a request from another thread";
    struct Case {
        const char* name;
        const char* written;  // nullptr: nothing
        bool inputEnds;
        bool asked;
        StopCause cause;
        const char* rest;  // what the pipe still holds afterwards; nullptr: not looked at
    };
    const Case cases[] = {
        {"a character", "xy", false, false, StopCause::kInput, "y"},
        {"an empty line", "\n\n", false, false, StopCause::kInput, "\n"},
        {"the end of the input", nullptr, true, false, StopCause::kInputEnded, ""},
        {"the end after a character", "z", true, false, StopCause::kInput, ""},
        {"a request", nullptr, false, true, StopCause::kAsked, nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        testplatform::StandardInputPipe input;
        ASSERT_TRUE(input.IsReady());
        auto outcome = WaitAside(AskDuringTheStop);
        if (test.written != nullptr) {
            ASSERT_TRUE(input.Write(test.written));
        }
        if (test.inputEnds) {
            input.EndInput();
        }
        bool firstRequest = false;
        if (test.asked) {
            firstRequest = RunAside([kAsker] { return StopWait::Ask(kAsker); }).get();
        }
        ASSERT_TRUE(HasCome(outcome));
        const auto result = outcome.get();
        EXPECT_EQ(result.reason.cause, test.cause);
        EXPECT_EQ(result.reason.asker, test.asked ? kAsker : nullptr);
        EXPECT_EQ(firstRequest, test.asked);
        EXPECT_FALSE(result.late);
        if (test.rest != nullptr) {
            input.EndInput();
            EXPECT_EQ(input.Rest(), test.rest);
        }
    }
}

TEST(StopWait, OnlyTheFirstRequestIsTaken) {
    testplatform::StandardInputPipe input;
    ASSERT_TRUE(input.IsReady());
    auto outcome = WaitAside([] { return 0; });
    // The wait may or may not have begun: either way the request ends it.
    EXPECT_TRUE(StopWait::Ask("the first request"));
    EXPECT_FALSE(StopWait::Ask("the second request"));
    ASSERT_TRUE(HasCome(outcome));
    EXPECT_STREQ(outcome.get().reason.asker, "the first request");
}

}  // namespace
