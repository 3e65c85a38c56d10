/*
 * Checks which byte sequences IsWholeRequestWithoutBody accepts as a complete request with nothing
 * after its head. Named requests in a table run through one loop, and a second test covers a size
 * of zero. The cases share no state, so a new one needs just a new row.
 */
#include "http/RequestEnd.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char* name;
    std::string bytes;
    bool whole;
};

TEST(IsWholeRequestWithoutBody, IsTrueOnlyForAWholeHeadThatNamesNoBody) {
    // Some rows differ in one detail to pin a rule: "X: content-length: 1" is true because the
    // name stands inside a value, while "cONTENT-lENGTH: 4" is false because letter case does not
    // matter in a header name.
    const Case cases[] = {
        {"request line and empty line", "GET / HTTP/1.0\r\n\r\n", true},
        {"head with header lines", "GET /a.html HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", true},
        {"HEAD request", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"header value naming a body header", "GET / HTTP/1.1\r\nX: content-length: 1\r\n\r\n",
         true},
        {"request line only, header lines to come", "GET / HTTP/1.1\r\n", false},
        {"head without its empty line", "GET / HTTP/1.1\r\nHost: x\r\n", false},
        {"bytes after the head", "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", false},
        {"one byte after the head", "GET / HTTP/1.1\r\n\r\nx", false},
        {"a body by its length", "GET / HTTP/1.1\r\nContent-Length: 4\r\n\r\n", false},
        {"a body by its length, other case", "GET / HTTP/1.1\r\ncONTENT-lENGTH: 4\r\n\r\n", false},
        {"a body by its length after other header lines",
         "GET / HTTP/1.0\r\nHost: x\r\nContent-Length: 4\r\n\r\n", false},
        {"a chunked body after other header lines",
         "GET / HTTP/1.1\r\nHost: x\r\nAccept: */*\r\nTransfer-Encoding: chunked\r\n\r\n", false},
        {"a chunked body", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false},
        {"POST", "POST / HTTP/1.1\r\n\r\n", false},
        {"lower-case method", "get / HTTP/1.1\r\n\r\n", false},
        {"a method that begins with GET", "GETS / HTTP/1.1\r\n\r\n", false},
        {"bare line feeds", "GET / HTTP/1.1\n\n", false},
        {"empty line only", "\r\n\r\n", false},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(IsWholeRequestWithoutBody(test.bytes.data(),
                                            static_cast<std::int32_t>(test.bytes.size())),
                  test.whole)
            << test.name;
    }
}

TEST(IsWholeRequestWithoutBody, IsFalseForNoBytes) {
    EXPECT_FALSE(IsWholeRequestWithoutBody(nullptr, 0));
    // These bytes are a whole request that the table accepts with its size of 18, so the size 0
    // alone makes the result false.
    EXPECT_FALSE(IsWholeRequestWithoutBody("GET / HTTP/1.0\r\n\r\n", 0));
}

}  // namespace
