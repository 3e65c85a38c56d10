#include "common/FindLastBackslash.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* text;
    std::string::size_type expected;
};

TEST(FindLastBackslash, FindsTheLastBackslashOrNothing) {
    const Case cases[] = {
        {"", std::string::npos},
        {"log.txt", std::string::npos},
        {"\\", 0},
        {"C:\\srv\\app.exe", 6},
        {"C:\\srv\\bin\\", 10},
        {"a/b/c", std::string::npos},
        // UTF-8: no byte inside a character of several bytes has the value of "\", and a
        // byte of that value after one that would lead a character of code page 932 is
        // still the separator.
        {"C:\\\xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88\\app.exe", 12},
        {"C:\\\x83\\app.exe", 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindLastBackslash(c.text), c.expected) << c.text;
    }
}

}  // namespace
