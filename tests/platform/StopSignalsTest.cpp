// The wait for the stop on POSIX: SIGINT, SIGTERM and SIGHUP, caught on the waiting thread
// and on another, a signal that the process was started to ignore, and a second request
// during the stop.
#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "WaitAside.h"
#include "platform/StopWait.h"
#include "support/TestPlatform.h"

namespace {

using platform::StopCause;
using platform::StopWait;

struct StopSignal {
    int number;
    const char* asker;
};

const StopSignal kStopSignals[] = {
    {SIGINT, "SIGINT received"},
    {SIGTERM, "SIGTERM received"},
    {SIGHUP, "SIGHUP received"},
};

int NoLateStep() {
    return 0;
}

TEST(StopSignals, EachSignalEndsTheWaitCaughtOnTheWaitingThreadOrOnAnother) {
    for (const StopSignal& signal : kStopSignals) {
        for (bool toTheWaitingThread : {true, false}) {
            SCOPED_TRACE(std::string(signal.asker) +
                         (toTheWaitingThread ? ", to the waiting thread" : ", to another"));
            testplatform::StandardInputPipe input;
            ASSERT_TRUE(input.IsReady());
            auto waiting = std::make_shared<pthread_t>();
            auto outcome = WaitAside([waiting] { *waiting = pthread_self(); }, NoLateStep);
            // On the waiting thread the signal stays blocked until its wait has begun. This
            // test's own thread does not block it: raise runs the handler here at once.
            ASSERT_EQ(
                toTheWaitingThread ? pthread_kill(*waiting, signal.number) : raise(signal.number),
                0);
            ASSERT_TRUE(HasCome(outcome));
            const auto result = outcome.get();
            EXPECT_EQ(result.reason.cause, StopCause::kAsked);
            EXPECT_STREQ(result.reason.asker, signal.asker);
        }
    }
}

TEST(StopSignals, ASignalThatTheProcessWasStartedToIgnoreStaysIgnored) {
    testplatform::StandardInputPipe input;
    ASSERT_TRUE(input.IsReady());
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &before), 0);
    auto outcome = WaitAside(NoLateStep);
    // Were it taken, its handler would run on this thread before raise returns.
    EXPECT_EQ(raise(SIGHUP), 0);
    EXPECT_TRUE(StopWait::Ask("the request after it"));
    ASSERT_TRUE(HasCome(outcome));
    EXPECT_STREQ(outcome.get().reason.asker, "the request after it");
    ASSERT_EQ(sigaction(SIGHUP, &before, nullptr), 0);
}

// The second request, in a process of its own: a first request, the wait, then the signal,
// sent once the wait has returned or while the first request is still to be taken. The
// process ends with 0 unless the signal ends it first.
void StopThenSignal(int number, bool afterTheWait) {
    {
        StopWait stopWait;
        EXPECT_TRUE(StopWait::Ask("the first request"));
        if (!afterTheWait) {
            static_cast<void>(raise(number));
        }
        static_cast<void>(stopWait.Wait());
        if (afterTheWait) {
            static_cast<void>(raise(number));
        }
    }
    std::exit(0);
}

TEST(StopSignalsDeathTest, DuringTheStopASecondSigintEndsTheProcessAndTheOthersChangeNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int number;
        bool afterTheWait;
        bool endsTheProcess;
    };
    const Case cases[] = {
        {SIGINT, true, true},    {SIGINT, false, true}, {SIGTERM, true, false},
        {SIGTERM, false, false}, {SIGHUP, true, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(strsignal(test.number)) +
                     (test.afterTheWait ? ", after the wait" : ", before the wait has returned"));
        if (test.endsTheProcess) {
            EXPECT_EXIT(StopThenSignal(test.number, test.afterTheWait),
                        testing::KilledBySignal(test.number), "");
        } else {
            EXPECT_EXIT(StopThenSignal(test.number, test.afterTheWait), testing::ExitedWithCode(0),
                        "");
        }
    }
}

}  // namespace
