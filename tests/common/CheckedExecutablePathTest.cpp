/*
 * Checks that the executable path read at run time is present, without forward slashes, and names
 * the test program.
 */
#include "common/CheckedExecutablePath.h"

#include <gtest/gtest.h>

namespace {

TEST(CheckedExecutablePath, NamesThisTestInTheServersOwnForm) {
    std::optional<std::string> path = ReadExecutablePath();
    // Must be fatal: the checks below dereference path.
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->find('/'), std::string::npos) << *path;
    EXPECT_NE(path->find("common_test"), std::string::npos) << *path;
    EXPECT_EQ(ExecutablePathProblem(), "");
}

}  // namespace
