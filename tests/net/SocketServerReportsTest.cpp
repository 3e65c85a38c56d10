// What the listening thread tells the operator, as the process's console shows it: that it
// listens, and the replies that the delegate refused for their size. Over loopback, inside a
// private network namespace, where port 80 is free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ServerFixtures.h"
#include "log/ConsoleQueue.h"
#include "net/OversizedReport.h"
#include "net/SocketServer.h"

namespace {

// Refuses one reply past a budget of 1000 bytes at the listening thread's first look, one
// more at its second, and none after them.
class TwoRefusals : public ISocketServerDelegate {
  public:
    bool OnDataReceived(const char* /*data*/, std::int32_t /*length*/, char*& reply,
                        std::int32_t& replyLength) override {
        reply = nullptr;
        replyLength = 0;
        return false;
    }

    OversizedReplyCounts TakeOversizedReplies() noexcept override {
        const int look = ++looks;
        OversizedReplyCounts counts;
        if (look <= 2) {
            counts.pastBudget = {1, look == 1 ? 1500u : 1600u, 1000};
        }
        return counts;
    }

  private:
    std::atomic<int> looks{0};
};

// Returns how many times part is in text.
int CountOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(SocketServerReports, ListeningIsToldOnceForEachAcceptNotForEachSliceWithoutAClient) {
    // Clients come, then none for many slices of the accept's wait: one line before the
    // first accept and one after each client, none for a slice in which no client came.
    const std::string listening = "Info: listening for socket connections...\n";
    constexpr auto kIdle = std::chrono::milliseconds(10 * PressureScan::kIntervalMilliseconds);
    struct Case {
        const char* name;
        int clients;
    };
    const Case cases[] = {{"no client", 0}, {"three clients", 3}};
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        {
            GatedDelegate delegate;
            delegate.Open();
            SocketServer server(kPort, &delegate);
            server.Start();
            for (int index = 0; index < c.clients; ++index) {
                auto client = ConnectWhenListening(kPort, kReplyLimit);
                EXPECT_NE(client, nullptr) << c.name;
            }
            std::this_thread::sleep_for(kIdle);
        }
        EXPECT_TRUE(ConsoleQueue::Instance().WaitUntilWritten(std::chrono::seconds(10)));
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(CountOf(console, listening), 1 + c.clients) << c.name << ":\n" << console;
    }
}

TEST(SocketServerReports, RefusalsHeldAfterALineAreToldAMinuteLaterWithNoNewOne) {
    // The first refusal is told at once; the second, a moment later, is held for a minute
    // and then told although no refusal came after it. The case waits the minute and a few
    // seconds for it.
    const auto kPastTheMinute =
        std::chrono::milliseconds(OversizedReport::kRepeatMilliseconds) + std::chrono::seconds(5);
    const std::string first =
        "Error: refused replies too large to send: 1 reply of 1500 bytes, larger than the "
        "reply budget of 1000 bytes\n";
    const std::string second =
        "Error: refused replies too large to send: 1 reply of 1600 bytes, larger than the "
        "reply budget of 1000 bytes\n";
    testing::internal::CaptureStdout();
    {
        TwoRefusals delegate;
        auto server = StartServer(delegate);
        std::this_thread::sleep_for(kPastTheMinute);
    }
    EXPECT_TRUE(ConsoleQueue::Instance().WaitUntilWritten(std::chrono::seconds(10)));
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(CountOf(console, first), 1) << console;
    EXPECT_EQ(CountOf(console, second), 1) << console;
    EXPECT_LT(console.find(first), console.find(second)) << console;
}

}  // namespace
