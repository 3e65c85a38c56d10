#include "common/FindLastBackslash.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* text;
    std::string::size_type expected;
};

TEST(FindLastBackslash, FindsTheLastBackslashOrNothing) {
    const Case cases[] = {
        {"", std::string::npos}, {"log.txt", std::string::npos}, {"\\", 0},
        {"C:\\srv\\app.exe", 6}, {"C:\\srv\\bin\\", 10},         {"a/b/c", std::string::npos},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindLastBackslash(c.text), c.expected) << c.text;
    }
}

}  // namespace
