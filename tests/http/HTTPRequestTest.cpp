/*
 * Pins down how HTTPRequest turns received bytes into a method, path, version and headers, and
 * when HoldsWholeRequestLine says that enough bytes have come. Construction leaves the fields
 * empty; Parse fills them and returns whether the request is accepted. The table tests run each
 * text through ParseText and compare every field with ExpectParsed. The last test ties the two
 * functions together: once the request line is whole, parsing the bytes so far must give the same
 * verdict, path and version as parsing the entire request.
 */
#include "http/HTTPRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using namespace std::string_literals;
using Headers = std::map<std::string, std::string>;

struct Parsed {
    bool accepted;
    std::string method;
    std::string path;
    std::string version;
    Headers headers;
};

Parsed ParseText(const std::string& text) {
    HTTPRequest request(text.data(), static_cast<std::int32_t>(text.size()));
    bool accepted = request.Parse();
    return {accepted, request.method, request.path, request.version, request.headers};
}

// These checks do not stop at the first failure, so one run shows every field that differs, each
// with the request text.
void ExpectParsed(const Parsed& actual, const Parsed& expected, const std::string& text) {
    EXPECT_EQ(actual.accepted, expected.accepted) << text;
    EXPECT_EQ(actual.method, expected.method) << text;
    EXPECT_EQ(actual.path, expected.path) << text;
    EXPECT_EQ(actual.version, expected.version) << text;
    EXPECT_EQ(actual.headers, expected.headers) << text;
}

struct Case {
    std::string text;
    Parsed expected;
};

// A refused request leaves every field empty, even when its words or header lines could be read:
// the POST case below has a Host header, yet none is expected.
const Parsed kRefused{false, "", "", "", {}};

// Only the blank separates words, and runs of it count as one; a tab does not separate. Line ends
// before the request line are skipped, but a line of blanks counts as a request line without words
// and is refused. A zero byte ends the text: after the request line it merely hides the rest,
// while in "GET /a\0 HTTP/1.0" it leaves two words. In the path, "/" becomes "\" and "/../"
// shrinks to one separator, so "/a/../b" gives "\a\b" and not "\b".
TEST(HTTPRequest, AcceptsOnlyAThreeWordGetLine) {
    const Parsed plain{true, "GET", "\\a", "HTTP/1.0", {}};
    const Case cases[] = {
        {"GET /a HTTP/1.0", plain},
        {"GET /a HTTP/1.0\r\n\r\n", plain},
        {"GET /a HTTP/1.0\n\n", plain},
        {"\r\n\r\nGET /a HTTP/1.0\r\n\r\n", plain},
        {"   GET   /a    HTTP/1.0  \r\n", plain},
        {"GET / x", {true, "GET", "\\", "x", {}}},
        {"GET /a/../b HTTP/1.1", {true, "GET", "\\a\\b", "HTTP/1.1", {}}},
        {"", kRefused},
        {"\r\n\r\n\n", kRefused},
        {"   \r\nGET /a HTTP/1.0\r\n", kRefused},
        {"GET\t/a\tHTTP/1.0", kRefused},
        {"GET /a", kRefused},
        {"GET /a b HTTP/1.0", kRefused},
        {"get /a HTTP/1.0", kRefused},
        {"Get /a HTTP/1.0", kRefused},
        {"GETS /a HTTP/1.0", kRefused},
        {"HEAD /a HTTP/1.0", kRefused},
        {"POST /a HTTP/1.0\r\nHost: h\r\n", kRefused},
        {"GET /a HTTP/1.0\r\n\0Host: h"s, plain},
        {"GET /a\0 HTTP/1.0"s, kRefused},
        {"\0GET /a HTTP/1.0"s, kRefused},
    };
    for (const Case& c : cases) {
        ExpectParsed(ParseText(c.text), c.expected, c.text);
    }
}

// A header line is split at its first ": ", so "X: a: b" gives "a: b". Just that one blank is
// dropped: "Host:  x " keeps a blank on each side of the x. A line without the pair, such as
// "Host:x" or one with a tab after the colon, is passed over. Names keep their case, and the last
// of two equal names wins. An empty line does not end the headers, so "Body: text" after it is
// still taken as one.
TEST(HTTPRequest, TakesHeaderLinesAtTheFirstColonAndBlank) {
    const Case cases[] = {
        {"GET / HTTP/1.0\r\nHost: example\r\n\r\n",
         {true, "GET", "\\", "HTTP/1.0", {{"Host", "example"}}}},
        {"GET / HTTP/1.0\nHost: example\n\n",
         {true, "GET", "\\", "HTTP/1.0", {{"Host", "example"}}}},
        {"GET / HTTP/1.0\r\rHost: a\n\r\nX: b\r",
         {true, "GET", "\\", "HTTP/1.0", {{"Host", "a"}, {"X", "b"}}}},
        {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n",
         {true, "GET", "\\", "HTTP/1.0", {{"Host", "b"}}}},
        {"GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n",
         {true, "GET", "\\", "HTTP/1.0", {{"Host", "a"}, {"host", "b"}}}},
        {"GET / HTTP/1.0\r\nX: a: b\r\n", {true, "GET", "\\", "HTTP/1.0", {{"X", "a: b"}}}},
        {"GET / HTTP/1.0\r\nHost : x\r\n", {true, "GET", "\\", "HTTP/1.0", {{"Host ", "x"}}}},
        {"GET / HTTP/1.0\r\nHost:  x \r\n", {true, "GET", "\\", "HTTP/1.0", {{"Host", " x "}}}},
        {"GET / HTTP/1.0\r\nFoo: \r\n", {true, "GET", "\\", "HTTP/1.0", {{"Foo", ""}}}},
        {"GET / HTTP/1.0\r\n: v\r\n", {true, "GET", "\\", "HTTP/1.0", {{"", "v"}}}},
        {"GET / HTTP/1.0\r\nHost:x\r\nbody line\r\n", {true, "GET", "\\", "HTTP/1.0", {}}},
        // The request line is no header line, though it may hold a colon and a blank.
        {"GET /a:  HTTP/1.0\r\n", {true, "GET", "\\a:", "HTTP/1.0", {}}},
        {"GET / HTTP/1.0\r\nA: 1\r\n\r\nBody: text",
         {true, "GET", "\\", "HTTP/1.0", {{"A", "1"}, {"Body", "text"}}}},
        {"GET / HTTP/1.0\r\nTab:\tx\r\nT\tab: y",
         {true, "GET", "\\", "HTTP/1.0", {{"T\tab", "y"}}}},
        {"GET / HTTP/1.0\r\n\xe9t\xe9: \xff\r\n",
         {true, "GET", "\\", "HTTP/1.0", {{"\xe9t\xe9", "\xff"}}}},
    };
    for (const Case& c : cases) {
        ExpectParsed(ParseText(c.text), c.expected, c.text);
    }
}

TEST(HTTPRequest, ParsesAFullChunkToItsLastByteAndNoFurther) {
    const std::string line = "GET /a HTTP/1.0\r\nX: ";
    const std::size_t chunkSize = 4096;
    // The line takes 20 bytes, so 4076 "y" fill the chunk, and the "Z" lies just past the length
    // given. Without the "Z" the next byte would be the string's closing zero, which ends parsing
    // anyway and would hide a read too far.
    std::string received = line + std::string(chunkSize - line.size(), 'y') + "Z";
    HTTPRequest request(received.data(), static_cast<std::int32_t>(chunkSize));
    ASSERT_TRUE(request.Parse());
    EXPECT_EQ(request.headers["X"], std::string(chunkSize - line.size(), 'y'));
}

TEST(HTTPRequest, EachParseStartsAfreshFromTheReceivedBytes) {
    const std::string text = "GET /a/b HTTP/1.0\r\nHost: h\r\n";
    HTTPRequest request(text.data(), static_cast<std::int32_t>(text.size()));
    EXPECT_TRUE(request.method.empty() && request.path.empty() && request.version.empty());
    EXPECT_TRUE(request.headers.empty());
    ASSERT_TRUE(request.Parse());
    // BuildResponse changes the path in the same way for a bare "/", so a later Parse must not
    // build on altered fields. The added header has to vanish as well.
    request.path = "\\index.html";
    request.headers["Extra"] = "x";
    ASSERT_TRUE(request.Parse());
    ExpectParsed({true, request.method, request.path, request.version, request.headers},
                 {true, "GET", "\\a\\b", "HTTP/1.0", {{"Host", "h"}}}, text);
}

TEST(HTTPRequest, NoBytesAtAllAreRefused) {
    HTTPRequest empty(nullptr, 0);
    EXPECT_FALSE(empty.Parse());
    const char text[] = "GET / HTTP/1.0";
    // The text is valid here, so the refusal can come only from the length.
    HTTPRequest negative(text, -1);
    EXPECT_FALSE(negative.Parse());
}

TEST(HTTPRequest, TheRequestLineIsWholeAtItsFirstLineEndOrAZeroByte) {
    // A bare "\r\n" is not yet a request line, but in " \r" the blank has begun one and the "\r"
    // ends it. A zero byte counts as an end even when it comes first, since waiting for more bytes
    // could not change what is parsed.
    const std::pair<std::string, bool> cases[] = {
        {"G", false},
        {"GET /index.html", false},
        {"GET /index.html HTTP/1.0", false},
        {"GET /index.html HTTP/1.0\r", true},
        {"GET /index.html HTTP/1.0\n", true},
        {"GET /a\r\nHost: h", true},
        // Line ends before the line are skipped, as the parser skips them.
        {"\r\n", false},
        {"\r\n\n\rGET /", false},
        {"\r\nGET / HTTP/1.0\r\n", true},
        {" \r", true},
        // The parser reads no further than a zero byte.
        {"\0"s, true},
        {"GET /a\0"s, true},
        {"", false},
    };
    for (const auto& [text, whole] : cases) {
        EXPECT_EQ(HoldsWholeRequestLine(text.data(), static_cast<std::int32_t>(text.size())), whole)
            << text;
    }
    // The reverse of an empty text: a length without bytes.
    EXPECT_FALSE(HoldsWholeRequestLine(nullptr, 4));
}

// Whatever follows the first bytes of a request, once they hold its whole request line they
// parse as the whole request does: so a request answered from its first pieces gets the
// reply that it would get whole. And no longer a wait than the line takes: a request line
// with its end is whole at the byte that ends it.
TEST(HTTPRequest, FirstBytesThatHoldTheWholeRequestLineParseAsTheWholeRequest) {
    // Both accepted and refused requests are here, since a refusal too must come out the same from
    // the first bytes. The last has no line end and so never becomes whole.
    const std::string requests[] = {
        "GET /index.html HTTP/1.0\r\nHost: localhost\r\n\r\n",
        "\r\n\r\nGET /a/../b HTTP/1.1\nX: y\n\n",
        "GET /a HTTP/1.0 extra\r\n\r\n",
        "POST / HTTP/1.0\r\n\r\n",
        "GET /a\0 HTTP/1.0\r\n"s,
        "GET / HTTP/1.0",
    };
    for (const std::string& whole : requests) {
        const Parsed wholeParsed = ParseText(whole);
        // The search starts after any leading line ends, which would otherwise be found first. The
        // s suffix keeps the zero byte in the set searched for. For the first request the result
        // is 24, so 24 bytes are not enough and 25 are. Without a line end it is npos, which no
        // length exceeds.
        const std::size_t lineEnd = whole.find_first_of("\r\n\0"s, whole.find_first_not_of("\r\n"));
        for (std::size_t length = 1; length <= whole.size(); ++length) {
            const bool isWhole =
                HoldsWholeRequestLine(whole.data(), static_cast<std::int32_t>(length));
            EXPECT_EQ(isWhole, length > lineEnd) << whole << " cut at " << length;
            if (!isWhole) {
                continue;
            }
            const Parsed first = ParseText(whole.substr(0, length));
            // The headers are not compared, because the lines that hold them may not have come yet
            // at this cut.
            EXPECT_EQ(first.accepted, wholeParsed.accepted) << whole << " cut at " << length;
            EXPECT_EQ(first.path, wholeParsed.path) << whole << " cut at " << length;
            EXPECT_EQ(first.version, wholeParsed.version) << whole << " cut at " << length;
        }
    }
}

}  // namespace
