#include "log/LogFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/Clocks.h"
#include "support/FileBytes.h"
#include "support/TemporaryFolder.h"

namespace fs = std::filesystem;

namespace {

const std::int64_t kStartTime = LocalTime(2024, 3, 7, 9, 5, 3);

void AddOneLine(const TemporaryFolder& folder, const TimeSource& clock, const std::string& text) {
    LogFile file(folder.ServerFolder(), clock);
    file.AddLine(text);
}

TEST(LogFolderOf, KeepsThePathUpToAndWithItsLastBackslash) {
    struct Case {
        const char* executablePath;
        const char* expected;
    };
    const Case cases[] = {
        {"C:\\srv\\app.exe", "C:\\srv\\"},
        {"app.exe", ""},
        {"\\app.exe", "\\"},
        {"C:\\srv\\bin\\", "C:\\srv\\bin\\"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogFolderOf(c.executablePath), c.expected) << c.executablePath;
    }
}

// What stands at log.txt before the line is added.
enum class Before { kNothing, kFile, kSparseFile, kFolder };

TEST(LogFile, MovesAFileLargerThanTheLimitAsideBeforeTheLine) {
    const std::string lineEnd = TextLineEnd();
    // The clock is read for the moved-aside name first, then for the line.
    const std::string firstLine = "2024-03-07 09:05:03: Info - new" + lineEnd;
    const std::string lineAfterTheMove = "2024-03-07 09:05:04: Info - new" + lineEnd;
    const std::string asideName = "2024-03-07 09-05-03 log.txt";
    const std::string fill(1048577, 'x');
    struct Case {
        const char* name;
        Before before;
        std::uintmax_t size;
        std::vector<std::string> expectedNames;
        std::string expectedLog;
    };
    const Case cases[] = {
        {"no log file", Before::kNothing, 0, {"log.txt"}, firstLine},
        {"exactly the limit",
         Before::kFile,
         1048576,
         {"log.txt"},
         fill.substr(0, 1048576) + firstLine},
        {"one byte over the limit",
         Before::kFile,
         1048577,
         {asideName, "log.txt"},
         lineAfterTheMove},
        // Past the range of a 32-bit size: wrapped, its size would read as 1 byte.
        {"a sparse file of 4 GiB and one byte",
         Before::kSparseFile,
         (std::uintmax_t{1} << 32) + 1,
         {asideName, "log.txt"},
         lineAfterTheMove},
        // Neither moved aside nor written to.
        {"a folder", Before::kFolder, 0, {"log.txt"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const fs::path log = folder.Path() / "log.txt";
        if (c.before == Before::kFile) {
            WriteBytes(log, fill.substr(0, c.size));
        } else if (c.before == Before::kSparseFile) {
            WriteBytes(log, "");
            fs::resize_file(log, c.size);
        } else if (c.before == Before::kFolder) {
            fs::create_directories(log / "inside");
        }
        AddOneLine(folder, SteppingClock(kStartTime), "Info - new");
        EXPECT_EQ(folder.EntryNames(), c.expectedNames);
        if (c.before == Before::kFolder) {
            EXPECT_TRUE(fs::is_directory(log / "inside"));
        } else {
            EXPECT_EQ(ReadBytes(log), c.expectedLog);
        }
        const fs::path aside = folder.Path() / asideName;
        if (fs::exists(aside)) {
            std::error_code error;
            EXPECT_EQ(fs::file_size(aside, error), c.size) << error.message();
            if (c.before == Before::kFile) {
                EXPECT_EQ(ReadBytes(aside), fill.substr(0, c.size));
            }
        }
    }
}

TEST(LogFile, NeverReplacesAnEarlierMovedAsideFile) {
    const std::string lineEnd = TextLineEnd();
    const std::string first(1048577, 'a');
    const std::string second(1048577, 'b');
    TemporaryFolder folder;
    const fs::path log = folder.Path() / "log.txt";
    const fs::path firstAside = folder.Path() / "2024-03-07 09-05-03 log.txt";
    const fs::path secondAside = folder.Path() / "2024-03-07 09-05-04 log.txt";

    WriteBytes(log, first);
    AddOneLine(folder, FixedClock(kStartTime), "Info - one");
    const std::string lineOne = "2024-03-07 09:05:03: Info - one" + lineEnd;
    ASSERT_EQ(ReadBytes(firstAside), first);
    ASSERT_EQ(ReadBytes(log), lineOne);

    // Oversized again within the same second: the name is taken, so the file stays and
    // takes the line.
    WriteBytes(log, lineOne + second);
    AddOneLine(folder, FixedClock(kStartTime), "Info - two");
    const std::string lineTwo = "2024-03-07 09:05:03: Info - two" + lineEnd;
    EXPECT_EQ(ReadBytes(firstAside), first);
    EXPECT_EQ(ReadBytes(log), lineOne + second + lineTwo);

    // A second later the next call moves it aside under a new name.
    AddOneLine(folder, FixedClock(kStartTime + 1), "Info - three");
    EXPECT_EQ(ReadBytes(firstAside), first);
    EXPECT_EQ(ReadBytes(secondAside), lineOne + second + lineTwo);
    EXPECT_EQ(ReadBytes(log), "2024-03-07 09:05:04: Info - three" + lineEnd);
    EXPECT_EQ(folder.EntryNames().size(), 3u);
}

TEST(LogFile, KeepsLinesUntilTheyAreFlushedAndWritesEachOnce) {
    const std::string lineEnd = TextLineEnd();
    const std::string lines =
        "2024-03-07 09:05:03: Info - one" + lineEnd + "2024-03-07 09:05:03: Error - two" + lineEnd;
    // Whether log.txt is there before: the size test then opens it, and the flush appends
    // to that open file; otherwise the flush makes the file.
    for (bool logBefore : {false, true}) {
        TemporaryFolder folder;
        const fs::path log = folder.Path() / "log.txt";
        const fs::path taken = folder.Path() / "taken.txt";
        const std::string earlier = logBefore ? "earlier" + lineEnd : "";
        if (logBefore) {
            WriteBytes(log, earlier);
        }
        {
            LogFile file(folder.ServerFolder(), FixedClock(kStartTime));
            file.AddLine("Info - one");
            file.AddLine("Error - two");
            EXPECT_EQ(ReadBytes(log), earlier) << logBefore;
            file.Flush();
            EXPECT_EQ(ReadBytes(log), earlier + lines) << logBefore;
            // Taken away after the flush: the destruction has nothing left to write, so it
            // neither writes the lines again nor makes a new, empty log.txt.
            fs::rename(log, taken);
        }
        EXPECT_FALSE(fs::exists(log)) << logBefore;
        EXPECT_EQ(ReadBytes(taken), earlier + lines) << logBefore;
    }
}

TEST(LogFile, AppendsAfterWhatOthersWroteToTheFileMeanwhile) {
    const std::string lineEnd = TextLineEnd();
    TemporaryFolder folder;
    const fs::path log = folder.Path() / "log.txt";
    WriteBytes(log, "first" + lineEnd);
    {
        LogFile file(folder.ServerFolder(), FixedClock(kStartTime));
        file.AddLine("Info - mine");
        // Another writer adds to the file between the size test and the append.
        std::ofstream other(log, std::ios::binary | std::ios::app);
        other << "other" << lineEnd;
    }
    EXPECT_EQ(ReadBytes(log),
              "first" + lineEnd + "other" + lineEnd + "2024-03-07 09:05:03: Info - mine" + lineEnd);
}

}  // namespace
