/*
 * Checks the parts that a reply is built from on their own, with no request and no file on disk:
 * the web root and the extension taken from a path, decimal text for numbers, and the memory
 * blocks that hold a reply. The path tests pair an input with its exact result. The block tests
 * compare by length and not up to a zero byte, since a reply can hold zero bytes itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "http/ReplyBlock.h"
#include "http/Responder.h"
#include "http/WebRoot.h"

namespace {

struct TextCase {
    const char* input;
    const char* output;
};

// The path is cut at its second-to-last backslash and "\webroot" is put after what remains. With a
// single backslash the result is a bare "webroot", and with none it is empty.
TEST(WebRootFor, TakesTheWebrootFolderInTheParentOfTheExecutablesFolder) {
    const TextCase cases[] = {
        {"C:\\srv\\bin\\server.exe", "C:\\srv\\webroot"},
        {"C:\\bin\\server.exe", "C:\\webroot"},
        {"C:\\server.exe", "webroot"},
        {"\\\\host\\share\\bin\\server.exe", "\\\\host\\share\\webroot"},
        {"\\opt\\site\\bin\\webserver", "\\opt\\site\\webroot"},
        {"\\webserver", "webroot"},
        {"server.exe", ""},
        {"", ""},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(WebRootFor(c.input), c.output) << c.input;
    }
}

TEST(GetExtension, TakesTheTextAfterTheLastDotOrTheWholePath) {
    const TextCase cases[] = {
        {"index.html", "html"},
        {"archive.tar.gz", "gz"},
        {"C:\\srv\\webroot\\photo.old.gif", "gif"},
        {"name.", ""},
        {"C:\\srv\\webroot\\old.site\\readme", "site\\readme"},
        {"C:\\my.site\\webroot\\LICENSE", "site\\webroot\\LICENSE"},
        {"\\srv\\webroot\\LICENSE", "\\srv\\webroot\\LICENSE"},
        {"", ""},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(GetExtension(c.input), c.output) << c.input;
    }
}

TEST(IntToString, WritesPlainDecimalDigits) {
    EXPECT_EQ(IntToString(0), "0");
    EXPECT_EQ(IntToString(7), "7");
    EXPECT_EQ(IntToString(1234), "1234");
    EXPECT_EQ(IntToString(2147483647), "2147483647");
}

TEST(ReplyBlock, ErrorTextsAreSentWithTheirZeroByte) {
    const TextCase cases[] = {{kServerErrorText, "500 Server Error"},
                              {kNotFoundText, "404 Not Found"}};
    for (const TextCase& c : cases) {
        char* reply = nullptr;
        std::int32_t replyLength = 0;
        BuildTextReply(c.input, reply, replyLength);
        ASSERT_NE(reply, nullptr);
        // The reply's length counts the closing zero byte: the 13 characters of "404 Not Found"
        // make a reply of 14 bytes.
        EXPECT_EQ(std::string(reply, static_cast<std::size_t>(replyLength)),
                  std::string(c.output, std::strlen(c.output) + 1));
        std::free(reply);
    }
}

TEST(ReplyBlock, AShortReadIsRecountedToTheBytesThatWereRead) {
    struct Case {
        std::int32_t measured;
        std::string read;
    };
    // A smaller count can need fewer digits, and then the body has to move forward: from 1234 to 5
    // the header loses three bytes, from 9 to 5 none, from 10 to 0 one.
    const Case cases[] = {{1234, "abcde"}, {9, "abcde"}, {10, ""}, {100000, std::string(3, '\0')}};
    for (const Case& c : cases) {
        std::string header = FileReplyHeader("image/gif", c.measured);
        // The filler after the body shows up in the comparison when the returned length is too
        // long.
        std::string block = header + c.read + std::string(header.size(), '#');
        std::int32_t length = RecountFileReply(&block[0], header.size(), "image/gif",
                                               static_cast<std::int32_t>(c.read.size()));
        EXPECT_EQ(block.substr(0, static_cast<std::size_t>(length)),
                  "HTTP/1.0 200 OK\nContent-Type: image/gif\nContent-Length: " +
                      std::to_string(c.read.size()) + "\n\n" + c.read)
            << c.measured;
    }
}

}  // namespace
