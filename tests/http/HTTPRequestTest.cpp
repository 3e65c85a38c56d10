/*
 * Checks how received bytes become a method, path, version and header map, and which bytes are
 * refused. The table tests send each text through ParseText, which copies the outcome into a
 * Parsed value, and ExpectParsed then compares that field by field. The remaining tests hold an
 * HTTPRequest themselves, because they depend on the exact length passed in or on calling Parse
 * twice on one object.
 */
#include "http/HTTPRequest.h"

#include <gtest/gtest.h>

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

// Parse must run before the fields are read, since they are empty until then. The result holds
// copies, so it outlives the local request.
Parsed ParseText(const std::string& text) {
    HTTPRequest request(text.data(), static_cast<std::int32_t>(text.size()));
    bool accepted = request.Parse();
    return {accepted, request.method, request.path, request.version, request.headers};
}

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

// A refused request leaves every field empty, even when its method or path could be read, as in
// "HEAD /a HTTP/1.0".
const Parsed kRefused{false, "", "", "", {}};

// Empty lines before the request line are skipped, but a line of blanks counts as the request line
// and is refused. Words are split at runs of blanks, not at tabs, and the third word may be
// anything, as "x" shows. A zero byte ends the text: "GET /a\0 HTTP/1.0" has only two words before
// it and is refused.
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

// A line without a colon followed by a blank is dropped, so "Host:x" adds nothing. Only that one
// blank is removed: "Host:  x " gives " x ". Names are case-sensitive, and a repeated name keeps
// its last value. Any run of CR and LF separates lines, so an empty line does not end the headers
// and "Body: text" after it is still taken as one.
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
    // The line is 20 bytes long, so 4076 "y" bytes fill the chunk and "Z" is byte 4097. The length
    // passed below leaves "Z" out; a parser that read on to the string's terminating zero would
    // add it to the value of X.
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
    // Both changes must be gone after the second Parse: the path is rebuilt from the bytes and
    // "Extra" is not kept in the map.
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
    // The text alone would be accepted, so the refusal comes from the negative length.
    HTTPRequest negative(text, -1);
    EXPECT_FALSE(negative.Parse());
}

}  // namespace
