/*
 * Compares whole replies, byte for byte, with those expected for requests to a small site that the
 * fixture writes before each test. The requests go through the fixture's Serve, or through
 * ServeFrom where the web root itself is varied. One test calls BuildResponse directly, because it
 * looks at what the call leaves in the request. The replies fall into three kinds: a file with its
 * type and length, not found, and a server error for a refused request line or a file too large to
 * answer with.
 */
#include <cstdlib>
#include <filesystem>

#include "http/HTTPRequest.h"
#include "http/Responder.h"

#include "SiteFixture.h"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

const std::string kIndex = "<html><body>index</body></html>\r\n";
// The s suffix keeps all 17 bytes; a plain literal would end at the zero byte, after "GIF89a". The
// zero, line-end and high bytes would show up a reply that was cut short or translated as text.
const std::string kLogo = "GIF89a\0\r\n\x1a\xff\n\r end"s;
const std::string kPage = "<p>page</p>\n";
const char* const kOctets = "application/octet-stream";

class BuildResponseTest : public SiteFixture {
  protected:
    void SetUp() override {
        SiteFixture::SetUp();
        WriteBytes(webRoot / "index.html", kIndex);
        WriteBytes(webRoot / "logo.gif", kLogo);
        WriteBytes(webRoot / "empty.html", "");
        WriteBytes(webRoot / "docs" / "page.htm", kPage);
        WriteBytes(webRoot / "readme.txt", "readme");
        WriteBytes(webRoot / "LICENSE", "license");
        WriteBytes(webRoot / "UPPER.HTML", "upper");
        WriteBytes(webRoot / "photo.old.gif", "photo");
    }
};

struct Case {
    const char* name;
    std::string request;
    std::string reply;
};

TEST_F(BuildResponseTest, GivesTheExactReplyBytes) {
    // An extension counts from the last dot and by exact case: "photo.old.gif" is a gif, while
    // "UPPER.HTML" falls back to kOctets. A query is not cut off, so "index.html?x=1" is sought as
    // a file name and not found.
    const Case cases[] = {
        {"a served file", GetRequest("/logo.gif"), FileReply("image/gif", kLogo)},
        {"the bare /", GetRequest("/"), FileReply("text/html", kIndex)},
        {"the index by name", GetRequest("/index.html"), FileReply("text/html", kIndex)},
        {"HTTP/1.1 with headers",
         "GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n",
         FileReply("text/html", kIndex)},
        {"a .. that stays inside", GetRequest("/docs/..\\index.html"),
         FileReply("text/html", kIndex)},
        {"a file in a folder", GetRequest("/docs/page.htm"), FileReply("text/html", kPage)},
        {"an empty .html file, 59 bytes", GetRequest("/empty.html"),
         "HTTP/1.0 200 OK\nContent-Type: text/html\nContent-Length: 0\n\n"},
        {"an extension not in the table", GetRequest("/readme.txt"), FileReply(kOctets, "readme")},
        {"a name without a dot", GetRequest("/LICENSE"), FileReply(kOctets, "license")},
        {"an upper-case extension", GetRequest("/UPPER.HTML"), FileReply(kOctets, "upper")},
        {"several dots", GetRequest("/photo.old.gif"), FileReply("image/gif", "photo")},
        {"a folder", GetRequest("/docs"), kNotFoundReply},
        {"a folder with its slash", GetRequest("/docs/"), kNotFoundReply},
        {"a missing file", GetRequest("/missing.html"), kNotFoundReply},
        {"a query", GetRequest("/index.html?x=1"), kNotFoundReply},
        {"a method other than GET", "HEAD / HTTP/1.0\r\n\r\n", kServerErrorReply},
        {"a request line of two words", "GET /\r\n\r\n", kServerErrorReply},
        {"no line at all", "\r\n", kServerErrorReply},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Serve(c.request), c.reply) << c.name;
    }
    EXPECT_EQ(Serve(GetRequest("/empty.html")).size(), 59u);
}

TEST_F(BuildResponseTest, WithoutAWebRootNoFileIsServed) {
    EXPECT_EQ(ServeFrom("", GetRequest("/")), kNotFoundReply);
    EXPECT_EQ(ServeFrom("", GetRequest("/logo.gif")), kNotFoundReply);
    // A refused method stays a server error even without a root.
    EXPECT_EQ(ServeFrom("", "HEAD / HTTP/1.0\r\n\r\n"), kServerErrorReply);
    // Nor a file of the current folder, where a path without its leading "/" would lead.
    const fs::path before = fs::current_path();
    // The current folder belongs to the whole process, so it is put back before the result is
    // checked. The web root does hold a logo.gif, so a lookup relative to the current folder would
    // find it.
    fs::current_path(webRoot);
    const std::string relative = ServeFrom("", GetRequest("logo.gif"));
    fs::current_path(before);
    EXPECT_EQ(relative, kNotFoundReply);
}

TEST_F(BuildResponseTest, ReplacesTheBareSlashInTheRequestItWasGivenByTheIndexPath) {
    const std::string text = GetRequest("/");
    HTTPRequest request(text.data(), static_cast<std::int32_t>(text.size()));
    char* reply = nullptr;
    std::int32_t replyLength = 0;
    BuildResponse(request, webRootText, reply, replyLength);
    // The reply block belongs to the caller, who frees it.
    std::free(reply);
    EXPECT_EQ(request.path, "\\index.html");
}

TEST_F(BuildResponseTest, AFileTooLargeForTheReplyLengthIsAServerError) {
    // The largest reply length, and the length of a ".gif" reply's header for a size of ten
    // digits: a file this much under it fits the length alone, but not with its header.
    constexpr std::uintmax_t kLargestReply = 2147483647;
    // The empty reply states its size with one digit, "0"; that digit is taken off and ten are
    // added.
    const std::uintmax_t header = FileReply("image/gif", "").size() - 1 + 10;
    // Sparse where the file system allows it: nothing is written and nothing is read.
    const std::uintmax_t sizes[] = {kLargestReply + 1 - header, kLargestReply,
                                    std::uintmax_t{1} << 31, (std::uintmax_t{1} << 32) + 5};
    // The first size plus its header is one byte past the largest reply. The last two do not fit a
    // signed 32-bit length: cut to 32 bits, 2^32 + 5 would pass for 5.
    for (std::uintmax_t size : sizes) {
        WriteBytes(webRoot / "large.gif", "");
        fs::resize_file(webRoot / "large.gif", size);
        EXPECT_EQ(Serve(GetRequest("/large.gif")), kServerErrorReply) << size;
    }
}

}  // namespace
