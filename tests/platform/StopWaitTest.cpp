// The wait for the stop on either system: what ends it, what it takes from standard input,
// and a request from another thread, as the system's handlers make it.
#include <gtest/gtest.h>

#include <future>
#include <memory>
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

TEST(StopWait, AStandardInputThatIsNotThereEndsTheWaitAtOnce) {
    testplatform::NoStandardInput none;
    ASSERT_TRUE(none.IsClosed());
    auto outcome = WaitAside([] { return 0; });
    // Were it waited on, only the request would end the wait.
    ASSERT_TRUE(HasCome(outcome)) << "the wait waited for an input that is not there";
    EXPECT_EQ(outcome.get().reason.cause, StopCause::kInputEnded);
}

TEST(StopWait, OnlyTheFirstRequestIsTaken) {
    testplatform::StandardInputPipe input;
    ASSERT_TRUE(input.IsReady());
    // The StopWait lives until both requests have been made, so that the second one meets
    // the stop under way, not a StopWait that has gone.
    auto bothAsked = std::make_shared<std::promise<void>>();
    std::shared_future<void> asked = bothAsked->get_future().share();
    auto outcome =
        WaitAside([asked] { return asked.wait_for(kLongestWait) == std::future_status::ready; });
    // The wait may or may not have begun: either way the request ends it.
    EXPECT_TRUE(StopWait::Ask("the first request"));
    EXPECT_FALSE(StopWait::Ask("the second request"));
    bothAsked->set_value();
    ASSERT_TRUE(HasCome(outcome));
    const auto result = outcome.get();
    EXPECT_STREQ(result.reason.asker, "the first request");
    EXPECT_TRUE(result.late) << "the StopWait went before the second request";
}

}  // namespace
