#pragma once

#include <cstdint>
#include <cstdlib>

// Reply memory as a delegate counts it: the bytes of reply blocks in flight, and the most
// that they may hold (0 when the delegate keeps no budget).
struct ReplyMemoryUse {
    std::uint64_t inFlight = 0;
    std::uint64_t budget = 0;
};

// Replies refused because they are larger than one limit and so could never be sent,
// however light the load: how many, the size in bytes of the latest, and the limit in
// bytes. With no reply, the other two say nothing.
struct OversizedCount {
    std::uint64_t replies = 0;
    std::uint64_t latestBytes = 0;
    std::uint64_t limitBytes = 0;
};

// Replies refused for their size, by the limit they pass: the whole budget of reply memory,
// or the largest reply.
struct OversizedReplyCounts {
    OversizedCount pastBudget;
    OversizedCount pastLargestReply;

    bool Any() const noexcept { return pastBudget.replies > 0 || pastLargestReply.replies > 0; }
};

// What the socket server asks of the application: a reply for every chunk of bytes that a
// connection receives. One delegate object serves every connection, and any number of
// workers call it at once, so an implementation must be safe for concurrent calls. It must
// stay valid for as long as a worker can call it.
class ISocketServerDelegate {
  public:
    // Takes the bytes of one request as the worker received them (see IsReadyToAnswer; valid
    // only during the call) and their count, 1 to 4096. Sets reply to a block allocated with
    // std::malloc or std::calloc, which the caller hands back through ReleaseReply once it is sent,
    // and replyLength to the number of its bytes to send; a null reply sends nothing. Returns true
    // to keep the connection open and receive again, false to close it after the reply. May throw;
    // the caller then ends that connection.
    virtual bool OnDataReceived(const char* data, std::int32_t length, char*& reply,
                                std::int32_t& replyLength) = 0;

    // Takes the bytes received so far for one request, 1 to 4095 of them: a first receive,
    // or it and the receives that followed it. Returns true when they are enough to answer,
    // and the worker hands them to OnDataReceived; false when the reply may still depend on
    // bytes to come, and the worker receives more first, until this answers true, 4096
    // bytes have come or the peer ends its sending (then it hands over what came), or the
    // wait for the request passes its bound (then it closes the connection unanswered). The
    // default, true, answers every receive by itself. Must not throw.
    virtual bool IsReadyToAnswer(const char* /*data*/, std::int32_t /*length*/) noexcept {
        return true;
    }

    // Takes the bytes of a receive whose reply ended the connection, as OnDataReceived took
    // them. Returns false only when the peer sends nothing more after such bytes, so that
    // the connection may close at once; true when it may still send, so that the worker
    // reads and discards what comes before it closes (closing on unread bytes resets the
    // connection and loses reply bytes in flight). The default, true, is always safe. Must
    // not throw.
    virtual bool PeerMaySendMore(const char* /*data*/, std::int32_t /*length*/) noexcept {
        return true;
    }

    // Takes back a reply block that OnDataReceived made, with the replyLength it set, once
    // the caller is done with it (sent, or given up). The default releases it with std::free.
    // Must not throw.
    virtual void ReleaseReply(char* reply, std::int32_t /*replyLength*/) noexcept {
        std::free(reply);
    }

    // Returns true while the replies in flight hold so much memory that connections which
    // hold a worker without a whole request to answer should make room. The default, false,
    // never asks for room. Safe for concurrent calls; must not throw.
    virtual bool IsShortOfMemory() noexcept { return false; }

    // Returns the reply memory in flight and its budget, for the line that tells the
    // operator why the server is short of memory. The default reports none. Safe for
    // concurrent calls; must not throw.
    virtual ReplyMemoryUse ReplyMemory() noexcept { return ReplyMemoryUse(); }

    // Returns the replies refused for their size since the last call, for the line that
    // tells the operator of them, and counts anew from none. The default reports none. Safe
    // for concurrent calls; must not throw.
    virtual OversizedReplyCounts TakeOversizedReplies() noexcept { return OversizedReplyCounts(); }

    virtual ~ISocketServerDelegate() = default;
};
