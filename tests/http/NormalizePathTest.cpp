/*
 * Checks the rewriting of a request path as pure text, one input and its exact result per row.
 */
#include "http/NormalizePath.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* path;
    const char* normalized;
};

// A "/../" or "/./" shrinks to one slash, but the segment before it stays: "/a/../b" gives "\a\b",
// not "\b". The dots need a forward slash on both sides, so those in "/a/..", "../b" and "/a\..\b"
// are kept.
TEST(NormalizePath, CollapsesDotSegmentsWithTheirSlashAndTurnsSlashesIntoBackslashes) {
    const Case cases[] = {
        {"", ""},
        {"/", "\\"},
        {"/img/logo.gif", "\\img\\logo.gif"},
        {"/a/../b", "\\a\\b"},
        {"/a/./b", "\\a\\b"},
        {"/a/../../b", "\\a\\b"},
        {"/../secret", "\\secret"},
        {"/../../../../x", "\\x"},
        {"/a/./../b", "\\a\\b"},
        {"/a/..", "\\a\\.."},
        {"/..", "\\.."},
        {"/./../", "\\"},
        {"/.././", "\\"},
        {"//a", "\\\\a"},
        {"/a/b/", "\\a\\b\\"},
        {"/a%20b", "\\a%20b"},
        {"/index.html?x=1", "\\index.html?x=1"},
        {"/a\\..\\b", "\\a\\..\\b"},
        {"a/b", "a\\b"},
        {"../b", "..\\b"},
        {"/...//b", "\\...\\\\b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NormalizePath(c.path), c.normalized) << c.path;
    }
}

}  // namespace
