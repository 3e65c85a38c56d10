// The file replies that could never be sent, however light the load: refused with
// "500 Server Error" like any other reply that finds no room, and counted, for the operator,
// by the limit they pass and the size of the latest.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "http/HTTPRequest.h"
#include "http/OversizedReplies.h"
#include "http/ReplyBudget.h"
#include "http/Responder.h"

#include "SiteFixture.h"

namespace {

namespace fs = std::filesystem;
using Limit = OversizedReplies::Limit;

void GiveNothingBack() {}

class OversizedRepliesTest : public SiteFixture {
  protected:
    // Serves a GET of path under budget and oversized, hands the block back, and returns the
    // reply.
    std::string Serve(const std::string& path, ReplyBudget& budget, OversizedReplies& oversized) {
        const std::string text = GetRequest(path);
        HTTPRequest request(text.data(), static_cast<std::int32_t>(text.size()));
        char* reply = nullptr;
        std::int32_t replyLength = 0;
        BuildResponse(request, webRootText, budget, oversized, reply, replyLength);
        std::string bytes(reply, static_cast<std::size_t>(replyLength));
        budget.FreeBlock(reply, replyLength);
        return bytes;
    }

    // Makes the file name of size bytes in the web root, sparse where the file system
    // allows it: nothing is written and nothing is read.
    void MakeFile(const std::string& name, std::uintmax_t size) {
        WriteBytes(webRoot / name, "");
        fs::resize_file(webRoot / name, size);
    }
};

TEST_F(OversizedRepliesTest, OnlyRepliesThatCouldNeverBeSentAreCountedByTheLimitTheyPass) {
    // The header of a ".gif" reply whose size has ten digits.
    const std::uint64_t header = FileReply("image/gif", "").size() - 1 + 10;
    const std::uint64_t page = 1000;
    const std::uint64_t pageReply = FileReply("image/gif", std::string(page, 'p')).size();
    const std::uint64_t largest = kLargestReplyBytes;
    struct Case {
        const char* name;
        std::uint64_t fileSize;
        std::uint64_t budgetLimit;
        // Charged by other replies while the file is asked for.
        std::uint64_t heldByOthers;
        bool served;
        // The refusal counted for each limit: how many, and the reply's size.
        OversizedReplies::Count pastBudget;
        OversizedReplies::Count pastLargest;
    };
    const Case cases[] = {
        {"a reply that the budget holds", page, pageReply, 0, true, {}, {}},
        {"a reply larger than the whole budget", page, pageReply - 1, 0, false, {1, pageReply}, {}},
        // The budget is full for the moment: a later request may be served.
        {"a reply that finds the budget held by others", page, pageReply, 1, false, {}, {}},
        {"the largest reply, larger than the budget",
         largest - header,
         1 << 20,
         0,
         false,
         {1, largest},
         {}},
        {"one byte past the largest reply",
         largest + 1 - header,
         ReplyBudget::kUnlimited,
         0,
         false,
         {},
         {1, largest + 1}},
        {"a file past what a reply length holds",
         (std::uint64_t{1} << 32) + 5,
         ReplyBudget::kUnlimited,
         0,
         false,
         {},
         {1, header + (std::uint64_t{1} << 32) + 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeFile("file.gif", c.fileSize);
        ReplyBudget budget(c.budgetLimit, GiveNothingBack);
        ASSERT_TRUE(budget.TryCharge(c.heldByOthers));
        OversizedReplies oversized;
        const std::string reply = Serve("/file.gif", budget, oversized);
        EXPECT_EQ(reply != kServerErrorReply, c.served);
        const OversizedReplies::Count pastBudget = oversized.Take(Limit::kBudget);
        const OversizedReplies::Count pastLargest = oversized.Take(Limit::kLargestReply);
        EXPECT_EQ(pastBudget.replies, c.pastBudget.replies);
        EXPECT_EQ(pastBudget.latestBytes, c.pastBudget.latestBytes);
        EXPECT_EQ(pastLargest.replies, c.pastLargest.replies);
        EXPECT_EQ(pastLargest.latestBytes, c.pastLargest.latestBytes);
        budget.Release(c.heldByOthers);
    }
}

TEST_F(OversizedRepliesTest, EachTakeCountsWhatCameSinceTheLastAndNamesTheLatest) {
    MakeFile("small.gif", 2000);
    MakeFile("large.gif", 3000);
    ReplyBudget budget(1000, GiveNothingBack);
    OversizedReplies oversized;
    for (const char* path : {"/small.gif", "/large.gif", "/small.gif"}) {
        ASSERT_EQ(Serve(path, budget, oversized), kServerErrorReply) << path;
    }
    const OversizedReplies::Count taken = oversized.Take(Limit::kBudget);
    EXPECT_EQ(taken.replies, 3u);
    EXPECT_EQ(taken.latestBytes, FileReply("image/gif", std::string(2000, 's')).size());
    EXPECT_EQ(oversized.Take(Limit::kBudget).replies, 0u) << "taken twice";
    ASSERT_EQ(Serve("/large.gif", budget, oversized), kServerErrorReply);
    const OversizedReplies::Count again = oversized.Take(Limit::kBudget);
    EXPECT_EQ(again.replies, 1u);
    EXPECT_EQ(again.latestBytes, FileReply("image/gif", std::string(3000, 'l')).size());
    EXPECT_EQ(oversized.Take(Limit::kLargestReply).replies, 0u);
}

}  // namespace
