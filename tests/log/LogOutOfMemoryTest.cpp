// The log when memory runs out, in a process of its own: every allocation of a log call
// fails in turn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConsoleFixtures.h"
#include "log/Log.h"
#include "support/Clocks.h"
#include "support/FailingAllocation.h"
#include "support/FileBytes.h"
#include "support/TemporaryFolder.h"

namespace {

// More than one log call makes, so that the last calls fail none.
constexpr long kMostAllocationsTried = 40;

TEST(LogOutOfMemory, TheProcessLogIsMadeAndPrintsEvenWhenItsFirstCallHasNoMemory) {
    // Short texts, held without an allocation of their own.
    const std::string message = "no memory";
    bool escaped = false;
    testing::internal::CaptureStdout();
    {
        failingallocation::FailingScope failing(0);
        try {
            Log::Instance().Error(message);
        } catch (...) {
            escaped = true;
        }
    }
    EXPECT_EQ(CapturedConsole(), "Error: no memory\n");
    EXPECT_FALSE(escaped) << "an exception left the first log call";
}

TEST(LogOutOfMemory, PrintsTheConsoleLineAndWritesWholeLinesOnlyWhicheverAllocationFails) {
    TemporaryFolder folder;
    Log log(folder.ServerFolder(), FixedClock(LocalTime(2024, 3, 7, 9, 5, 3)));
    std::vector<std::string> lines;
    for (long allowed = 0; allowed <= kMostAllocationsTried; ++allowed) {
        SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
        const std::string message = "line " + std::to_string(allowed);
        const std::string line = "2024-03-07 09:05:03: Info - " + message;
        bool escaped = false;
        testing::internal::CaptureStdout();
        {
            failingallocation::FailingScope failing(allowed);
            try {
                log.Info(message);
            } catch (...) {
                escaped = true;
            }
        }
        EXPECT_EQ(CapturedConsole(), "Info: " + message + "\n");
        EXPECT_FALSE(escaped) << "an exception left the log call";
        // A line either reached the file whole or not at all.
        const std::string file = ReadBytes(folder.Path() / "log.txt");
        std::string expected;
        for (const std::string& earlier : lines) {
            expected += earlier + TextLineEnd();
        }
        if (file != expected) {
            lines.push_back(line);
            expected += line + TextLineEnd();
        }
        EXPECT_EQ(file, expected);
    }
    EXPECT_FALSE(lines.empty()) << "no line even with every allocation allowed";
    EXPECT_EQ(lines.back(),
              "2024-03-07 09:05:03: Info - line " + std::to_string(kMostAllocationsTried));
}

}  // namespace
