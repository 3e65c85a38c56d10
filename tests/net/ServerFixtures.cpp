/*
 * Starts a server for a test, reads from a client under a time limit, and answers requests through
 * two delegates. One delegate picks the reply's size from the request's text; the other parks
 * requests behind a gate that the test opens. The gate's counters share one mutex and one
 * condition variable, so a test thread and the server's threads see them change together.
 */
#include "ServerFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

std::unique_ptr<SocketServer> StartServer(ISocketServerDelegate& delegate,
                                          const ConnectionBounds& bounds,
                                          std::int32_t connectionCap) {
    auto server = std::make_unique<SocketServer>(kPort, &delegate, bounds, connectionCap);
    server->Start();
    // A failed probe marks the test failed but does not stop it: the caller still gets the server.
    if (ConnectWhenListening(kPort, kReplyLimit) == nullptr) {
        ADD_FAILURE() << "the server did not start listening";
    }
    return server;
}

std::string ReceiveOnce(LoopbackClient& client) {
    std::string received;
    if (client.ReceiveWithin(kReplyLimit, received) == Receipt::kWaitPassed) {
        ADD_FAILURE() << "neither a reply nor the end of the connection came in time";
        return "(nothing came)";
    }
    return received;
}

std::size_t TakeBytes(LoopbackClient& client, std::size_t most) {
    std::string received;
    // The outcome is dropped because the size of the text tells enough.
    static_cast<void>(client.Receive(received, most));
    return received.size();
}

bool OverloadDelegate::OnDataReceived(const char* data, std::int32_t length, char*& reply,
                                      std::int32_t& replyLength) {
    // The whole text must match, so "big" with anything after it gets the two-byte reply. "slow"
    // also ends there, after its sleep.
    std::string request(data, static_cast<std::size_t>(length));
    if (request == "slow") {
        std::this_thread::sleep_for(kSlowBuild);
    }
    replyLength = request == "big"      ? kBigReplyBytes
                  : request == "medium" ? kMediumReplyBytes
                  : request == "small"  ? kSmallReplyBytes
                                        : 2;
    reply = static_cast<char*>(std::malloc(static_cast<std::size_t>(replyLength)));
    std::memset(reply, 'r', static_cast<std::size_t>(replyLength));
    return false;
}

bool OverloadDelegate::PeerMaySendMore(const char* /*data*/, std::int32_t /*length*/) noexcept {
    return false;
}

// Frees what OnDataReceived allocated with malloc, and recognises a big reply by its length alone.
void OverloadDelegate::ReleaseReply(char* reply, std::int32_t replyLength) noexcept {
    std::free(reply);
    if (replyLength == kBigReplyBytes) {
        ++bigRepliesReleased;
    }
}

bool GatedDelegate::OnDataReceived(const char* /*data*/, std::int32_t /*length*/, char*& reply,
                                   std::int32_t& replyLength) {
    std::unique_lock<std::mutex> guard(lock);
    ++inside;
    mostInside = std::max(mostInside, inside);
    changed.notify_all();
    // Waiting gives up the lock, so further requests can enter and be counted. With five inside,
    // one release lets one take the count back to 0 and the other four wait on.
    changed.wait(guard, [this] { return open || released > 0; });
    if (!open) {
        --released;
    }
    --inside;
    reply = static_cast<char*>(std::malloc(2));
    std::memcpy(reply, "ok", 2);
    replyLength = 2;
    return false;
}

bool GatedDelegate::PeerMaySendMore(const char* /*data*/, std::int32_t /*length*/) noexcept {
    return peerMaySendMore;
}

bool GatedDelegate::WaitUntilInside(int count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(kReplyLimit),
                            [this, count] { return inside >= count; });
}

void GatedDelegate::ReleaseOne() {
    std::lock_guard<std::mutex> guard(lock);
    ++released;
    // Wakes all, since WaitUntilInside waits on the same condition and a single wake could reach
    // it instead of a held request.
    changed.notify_all();
}

void GatedDelegate::Open() {
    std::lock_guard<std::mutex> guard(lock);
    open = true;
    changed.notify_all();
}

int GatedDelegate::MostInside() {
    std::lock_guard<std::mutex> guard(lock);
    return mostInside;
}
