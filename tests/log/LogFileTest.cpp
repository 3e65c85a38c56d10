#include "log/LogFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "FixtureFolder.h"

namespace fs = std::filesystem;

namespace {

const std::int64_t kStartTime = LocalTime(2024, 3, 7, 9, 5, 3);

// A clock that moves on by one second at every reading, starting at kStartTime.
TimeSource SteppingClock() {
    auto readings = std::make_shared<std::int64_t>(0);
    return [readings] { return kStartTime + (*readings)++; };
}

TimeSource FixedClock(std::int64_t time) {
    return [time] { return time; };
}

void AddOneLine(const FixtureFolder& folder, const TimeSource& clock, const std::string& text) {
    LogFile file(folder.ServerForm(), clock);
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

TEST(FileSize, MeasuresAFileThatCanBeOpenedForUpdate) {
    FixtureFolder folder;
    WriteBytes(folder.Path() / "empty", "");
    WriteBytes(folder.Path() / "five", "hello");
    fs::create_directory(folder.Path() / "folder");
    // A sparse file: large in size, small on disk.
    WriteBytes(folder.Path() / "huge", "");
    fs::resize_file(folder.Path() / "huge", (std::uintmax_t{1} << 32) + 1);

    struct Case {
        const char* name;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"missing", 0},
        {"empty", 0},
        {"five", 5},
        {"folder", 0},
        {"huge", std::numeric_limits<std::int32_t>::max()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileSize(folder.ServerForm() + c.name), c.expected) << c.name;
    }
    EXPECT_EQ(ReadBytes(folder.Path() / "five"), "hello");
}

TEST(LogFile, MovesAFileLargerThanTheLimitAsideBeforeTheLine) {
    const std::string lineEnd = TextLineEnd();
    struct Case {
        const char* name;
        bool present;
        std::size_t size;
        // The clock is read for the moved-aside name first, then for the line.
        std::vector<std::string> expectedNames;
        std::string expectedLog;
        std::string expectedAside;
    };
    const std::string fill(1048577, 'x');
    const Case cases[] = {
        {"no log file", false, 0, {"log.txt"}, "2024-03-07 09:05:03: Info - new" + lineEnd, ""},
        {"exactly the limit",
         true,
         1048576,
         {"log.txt"},
         fill.substr(0, 1048576) + "2024-03-07 09:05:03: Info - new" + lineEnd,
         ""},
        {"one byte over the limit",
         true,
         1048577,
         {"2024-03-07 09-05-03 log.txt", "log.txt"},
         "2024-03-07 09:05:04: Info - new" + lineEnd,
         fill},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureFolder folder;
        if (c.present) {
            WriteBytes(folder.Path() / "log.txt", fill.substr(0, c.size));
        }
        AddOneLine(folder, SteppingClock(), "Info - new");
        EXPECT_EQ(folder.EntryNames(), c.expectedNames);
        EXPECT_EQ(ReadBytes(folder.Path() / "log.txt"), c.expectedLog);
        if (!c.expectedAside.empty()) {
            EXPECT_EQ(ReadBytes(folder.Path() / c.expectedNames.front()), c.expectedAside);
        }
    }
}

TEST(LogFile, NeverReplacesAnEarlierMovedAsideFile) {
    const std::string lineEnd = TextLineEnd();
    const std::string first(1048577, 'a');
    const std::string second(1048577, 'b');
    FixtureFolder folder;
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
    FixtureFolder folder;
    {
        LogFile file(folder.ServerForm(), FixedClock(kStartTime));
        file.AddLine("Info - one");
        file.AddLine("Error - two");
        EXPECT_FALSE(fs::exists(folder.Path() / "log.txt"));
        file.Flush();
        EXPECT_EQ(ReadBytes(folder.Path() / "log.txt"),
                  "2024-03-07 09:05:03: Info - one" + lineEnd + "2024-03-07 09:05:03: Error - two" +
                      lineEnd);
    }
    EXPECT_EQ(
        ReadBytes(folder.Path() / "log.txt"),
        "2024-03-07 09:05:03: Info - one" + lineEnd + "2024-03-07 09:05:03: Error - two" + lineEnd);
}

TEST(LogFile, AppendsAfterWhatOthersWroteToTheFileMeanwhile) {
    const std::string lineEnd = TextLineEnd();
    FixtureFolder folder;
    const fs::path log = folder.Path() / "log.txt";
    WriteBytes(log, "first" + lineEnd);
    {
        LogFile file(folder.ServerForm(), FixedClock(kStartTime));
        file.AddLine("Info - mine");
        // Another writer adds to the file between the size test and the append.
        std::ofstream other(log, std::ios::binary | std::ios::app);
        other << "other" << lineEnd;
    }
    EXPECT_EQ(ReadBytes(log),
              "first" + lineEnd + "other" + lineEnd + "2024-03-07 09:05:03: Info - mine" + lineEnd);
}

}  // namespace
