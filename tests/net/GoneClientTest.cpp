// Clients that have gone before their reply: one that reset the connection after its
// request gets no reply built, one that only ended its sending side gets its whole reply.
// Runs inside a private network namespace, where port 80 is free.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServerFixtures.h"
#include "net/SocketServer.h"
#include "platform/Platform.h"
#include "support/LoopbackClient.h"

namespace {

// A reply that takes the system several sends, so that "whole" means something.
constexpr std::int32_t kReplyBytes = 512 * 1024;
const std::string kHold = "HOLD";

// Keeps the connection open after a receive that begins with "HOLD", closes it after any
// other; replies to each with kReplyBytes of a pattern, and notes every receive.
class NotingDelegate : public ISocketServerDelegate {
  public:
    bool OnDataReceived(const char* data, std::int32_t length, char*& reply,
                        std::int32_t& replyLength) override {
        std::string received(data, static_cast<std::size_t>(length));
        {
            std::lock_guard<std::mutex> guard(lock);
            asked.push_back(received);
        }
        reply = static_cast<char*>(std::malloc(kReplyBytes));
        for (std::int32_t i = 0; i < kReplyBytes; ++i) {
            reply[i] = static_cast<char>('a' + i % 26);
        }
        replyLength = kReplyBytes;
        return received.rfind(kHold, 0) == 0;
    }

    bool PeerMaySendMore(const char* /*data*/, std::int32_t /*length*/) noexcept override {
        return false;
    }

    std::vector<std::string> Asked() {
        std::lock_guard<std::mutex> guard(lock);
        return asked;
    }

  private:
    std::mutex lock;
    std::vector<std::string> asked;
};

// Receives count bytes, or fewer when the connection ends or a receive waits past its
// limit.
std::string ReceiveBytes(LoopbackClient& client, std::size_t count) {
    std::string received;
    while (received.size() < count) {
        if (client.Receive(received, count - received.size()) != Receipt::kBytes) {
            break;
        }
    }
    return received;
}

std::string Pattern() {
    std::string pattern(kReplyBytes, '\0');
    for (std::int32_t i = 0; i < kReplyBytes; ++i) {
        pattern[static_cast<std::size_t>(i)] = static_cast<char>('a' + i % 26);
    }
    return pattern;
}

TEST(GoneClient, AResetAfterTheRequestGetsNoReplyBuiltAnEndedSendingSideItsWholeReply) {
    // With room for one connection, a held connection keeps the client under test in the
    // listening queue until its request and its going are complete: its worker then finds
    // the client as a flood leaves it, whatever the scheduling.
    struct Case {
        const char* what;
        bool resets;
    };
    const Case cases[] = {{"the client resets", true}, {"the client ends its sending side", false}};
    NotingDelegate delegate;
    SocketServer server(kPort, &delegate, ConnectionBounds(), 1);
    server.Start();
    const std::string pattern = Pattern();
    for (const Case& test : cases) {
        std::unique_ptr<LoopbackClient> holder;
        // The server may not listen yet at first; a reply proves that it holds the holder.
        for (int attempt = 0; attempt < 500 && holder == nullptr; ++attempt) {
            auto trying = std::make_unique<LoopbackClient>(kPort, kReplyLimit);
            if (trying->connected && trying->Send(kHold) &&
                ReceiveBytes(*trying, kReplyBytes).size() ==
                    static_cast<std::size_t>(kReplyBytes)) {
                holder = std::move(trying);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ASSERT_NE(holder, nullptr) << "the server held no connection";
        LoopbackClient gone(kPort, kReplyLimit);
        ASSERT_TRUE(gone.connected) << test.what;
        ASSERT_TRUE(gone.Send("GET " + std::string(test.what))) << test.what;
        if (test.resets) {
            gone.Reset();
        } else {
            gone.EndSending();
        }
        holder->Close();
        if (!test.resets) {
            std::string reply;
            EXPECT_TRUE(HasEnded(gone.ReceiveToEnd(reply))) << test.what;
            EXPECT_TRUE(reply == pattern) << test.what << ": " << reply.size() << " bytes";
        }
        // Served after the client under test, since the server holds one connection at once.
        LoopbackClient after(kPort, kReplyLimit);
        ASSERT_TRUE(after.connected);
        ASSERT_TRUE(after.Send("GET after"));
        std::string reply;
        EXPECT_TRUE(HasEnded(after.ReceiveToEnd(reply))) << test.what;
        EXPECT_EQ(reply.size(), pattern.size()) << test.what;
        std::vector<std::string> expected = {kHold, "GET " + std::string(test.what), "GET after"};
        if (test.resets) {
            expected.erase(expected.begin() + 1);
        }
        std::vector<std::string> asked = delegate.Asked();
        ASSERT_GE(asked.size(), expected.size());
        EXPECT_EQ(
            std::vector<std::string>(asked.end() - static_cast<long>(expected.size()), asked.end()),
            expected)
            << test.what;
    }
}

}  // namespace
