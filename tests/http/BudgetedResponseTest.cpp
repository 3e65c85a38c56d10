// Replies built under a budget of reply memory, and replies to files that the system
// lacks the resources to open.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "http/HTTPRequest.h"
#include "http/ReplyBudget.h"
#include "http/Responder.h"
#include "support/TestPlatform.h"

#include "SiteFixture.h"

namespace {

namespace fs = std::filesystem;

const std::string kPage(1000, 'p');
// A file that reports a size of a whole page and yields a few bytes.
const fs::path kShortFile = "/sys/devices/system/cpu/online";

void GiveNothingBack() {}

// One reply block, handed back to its budget at the end of its life.
class HeldReply {
  public:
    HeldReply(ReplyBudget& budgetToCharge, const std::string& webRoot, const std::string& text)
        : budget(budgetToCharge) {
        HTTPRequest request(text.data(), static_cast<std::int32_t>(text.size()));
        BuildResponse(request, webRoot, budget, reply, replyLength);
    }
    ~HeldReply() { budget.FreeBlock(reply, replyLength); }
    HeldReply(const HeldReply&) = delete;
    HeldReply& operator=(const HeldReply&) = delete;

    std::string Bytes() const {
        return reply == nullptr ? std::string()
                                : std::string(reply, static_cast<std::size_t>(replyLength));
    }

  private:
    ReplyBudget& budget;
    char* reply = nullptr;
    std::int32_t replyLength = 0;
};

class BudgetedResponseTest : public SiteFixture {
  protected:
    void SetUp() override {
        SiteFixture::SetUp();
        WriteBytes(webRoot / "page.html", kPage);
    }

    // Serves text under budget and hands the block back at once.
    std::string ServeWithin(ReplyBudget& budget, const std::string& text) const {
        return HeldReply(budget, webRootText, text).Bytes();
    }

    const std::string pageReply = FileReply("text/html", kPage);
};

TEST_F(BudgetedResponseTest, AReplyThatTheBudgetCannotHoldIsAServerErrorUntilRoomIsMade) {
    // Room for one reply of the page and a few error texts, not for two pages.
    ReplyBudget budget(pageReply.size() + 100, GiveNothingBack);
    {
        HeldReply first(budget, webRootText, GetRequest("/page.html"));
        ASSERT_EQ(first.Bytes(), pageReply);
        EXPECT_EQ(ServeWithin(budget, GetRequest("/page.html")), kServerErrorReply);
        // Error texts are small and still sent.
        EXPECT_EQ(ServeWithin(budget, GetRequest("/missing.html")), kNotFoundReply);
    }
    // The first block was handed back, and with it its charge.
    EXPECT_EQ(ServeWithin(budget, GetRequest("/page.html")), pageReply);
    EXPECT_EQ(ServeWithin(budget, GetRequest("/page.html")), pageReply);
}

TEST_F(BudgetedResponseTest, EveryFormOfReplyHandsBackExactlyWhatItCharged) {
    std::error_code error;
    fs::create_symlink(kShortFile, webRoot / "short.txt", error);
    const bool hasShortFile = !error && fs::exists(kShortFile);
    const std::string requests[] = {
        GetRequest("/page.html"),
        GetRequest("/missing.html"),
        "HEAD / HTTP/1.0\r\n\r\n",
        hasShortFile ? GetRequest("/short.txt") : GetRequest("/page.html"),
    };
    const std::uint64_t limit = 1 << 20;
    ReplyBudget budget(limit, GiveNothingBack);
    for (int round = 0; round < 3; ++round) {
        for (const std::string& request : requests) {
            EXPECT_FALSE(ServeWithin(budget, request).empty()) << request;
        }
    }
    if (hasShortFile) {
        const std::string shortReply = ServeWithin(budget, GetRequest("/short.txt"));
        // Fewer bytes than the page it reports: the reply was recounted, and its block cut.
        EXPECT_LT(shortReply.size(), 4096u);
    }
    // All handed back: the whole limit can be charged once more, and not a byte past it.
    EXPECT_TRUE(budget.TryCharge(limit));
    EXPECT_FALSE(budget.TryCharge(1));
}

TEST_F(BudgetedResponseTest, AReplyWhoseBlockCannotBeAllocatedHandsBackItsCharge) {
    constexpr std::uint64_t kMebibyte = std::uint64_t{1} << 20;
    // The largest file the case makes: a sparse one, which takes no room on the disk.
    constexpr std::uint64_t kLargestFile = std::uint64_t{1} << 30;
    constexpr int kReplies = 3;
    std::uint64_t budgetLimit = 0;
    {
        testplatform::MemoryLimit limit(64 * kMebibyte);
        if (limit.Bytes() == 0) {
            GTEST_SKIP() << "no memory limit can be set on this process here";
        }
        // Larger than the whole limit, so that its block cannot be had.
        const std::uint64_t size = limit.Bytes() + kMebibyte;
        if (size > kLargestFile) {
            GTEST_SKIP() << "the process uses too much address space here (a sanitizer's "
                            "shadow memory, say) for a file past its limit";
        }
        { std::ofstream(webRoot / "large.bin", std::ios::binary).put('x'); }
        fs::resize_file(webRoot / "large.bin", size);
        // Room for the reply, were its block to be had, and no more.
        budgetLimit = size + 4096;
        ReplyBudget budget(budgetLimit, GiveNothingBack);
        for (int reply = 0; reply < kReplies; ++reply) {
            const std::string bytes = ServeWithin(budget, GetRequest("/large.bin"));
            if (bytes.size() > kServerErrorReply.size()) {
                GTEST_SKIP() << "the system does not keep the memory limit it was given";
            }
            ASSERT_EQ(bytes, kServerErrorReply) << "reply " << reply;
        }
        // Every charge of a block that could not be had was handed back: the budget can
        // still hold the whole of such a reply, and not a byte more.
        EXPECT_TRUE(budget.TryCharge(budgetLimit)) << "a failed allocation kept its charge";
        EXPECT_FALSE(budget.TryCharge(1));
    }
}

TEST_F(BudgetedResponseTest, AFileThatTheSystemLacksTheDescriptorsToOpenIsAServerError) {
    {
        testplatform::DescriptorsUsedUp usedUp;
        if (!usedUp.IsUsedUp()) {
            GTEST_SKIP() << "the descriptors of this process cannot be used up here";
        }
        EXPECT_EQ(Serve(GetRequest("/page.html")), kServerErrorReply);
    }
    EXPECT_EQ(Serve(GetRequest("/page.html")), pageReply);
}

}  // namespace
