/*
 * Runs Tokenize over a table of texts, delimiter sets and expected pieces, among them empty texts,
 * an empty set and the bytes 0xff and zero.
 */
#include "http/Tokenize.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

struct Case {
    std::string text;
    std::string delimiters;
    std::vector<std::string> pieces;
};

TEST(Tokenize, SplitsIntoTheRunsOutsideTheDelimiterSet) {
    // The literal with \xff is split before its "b", which would otherwise be read as another hex
    // digit.
    const Case cases[] = {
        {"", " ", {}},
        {"   ", " ", {}},
        {"\r\n\n\r", "\r\n", {}},
        {"a", " ", {"a"}},
        {"a b", " ", {"a", "b"}},
        {"  a   b  ", " ", {"a", "b"}},
        {"a\r\n\r\nb\rc\nd\n\r", "\r\n", {"a", "b", "c", "d"}},
        {"a\tb c", " ", {"a\tb", "c"}},
        {"a,b;c", ";,;", {"a", "b", "c"}},
        {"a b", "", {"a b"}},
        {"a\xff"
         "b",
         "\xff",
         {"a", "b"}},
        {"a\0b"s, "\0"s, {"a", "b"}},
    };
    for (const Case& c : cases) {
        // Starts out filled, to show that a call replaces earlier content.
        std::vector<std::string> pieces{"left over"};
        Tokenize(c.text, c.delimiters, pieces);
        EXPECT_EQ(pieces, c.pieces) << '"' << c.text << "\" at \"" << c.delimiters << '"';
    }
}

}  // namespace
