#include "log/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleFixtures.h"
#include "IsTimestamp.h"
#include "common/CheckedExecutablePath.h"
#include "log/LogFile.h"
#include "platform/Platform.h"
#include "support/Clocks.h"
#include "support/FileBytes.h"
#include "support/TemporaryFolder.h"
#include "support/TestPlatform.h"

namespace fs = std::filesystem;

namespace {

// Built from local time, so the expected text "2024-03-07 09:05:03" holds in whatever time zone
// the tests run.
const std::int64_t kStartTime = LocalTime(2024, 3, 7, 9, 5, 3);

// Splits text into its lines, each without its "\n"; a last line without "\n" is kept.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // A closing "\n" adds no empty line, but an empty line in between is kept: "a\n\nb\n" gives
    // "a", "" and "b".
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Reads a file in text mode, so that the system's line ends come back as "\n".
std::string ReadText(const fs::path& file) {
    std::ifstream stream(file);
    std::ostringstream text;
    // A file that is empty or cannot be opened gives an empty text, since the insertion then only
    // sets the string stream's fail bit.
    text << stream.rdbuf();
    return text.str();
}

TEST(Log, WritesEachLineToTheConsoleAndToTheFile) {
    const std::string lineEnd = TextLineEnd();
    struct Case {
        bool error;
        const char* message;
        const char* console;
        const char* file;
    };
    const Case cases[] = {
        {false, "listening for socket connections...",
         "Info: listening for socket connections...\n",
         "2024-03-07 09:05:03: Info - listening for socket connections..."},
        {true, "unable to bind to listening socket", "Error: unable to bind to listening socket\n",
         "2024-03-07 09:05:03: Error - unable to bind to listening socket"},
        {false, "", "Info: \n", "2024-03-07 09:05:03: Info - "},
        {true, "", "Error: \n", "2024-03-07 09:05:03: Error - "},
    };
    TemporaryFolder folder;
    Log log(folder.ServerFolder(), FixedClock(kStartTime));
    std::string expectedFile;
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        if (c.error) {
            log.Error(c.message);
        } else {
            log.Info(c.message);
        }
        EXPECT_EQ(CapturedConsole(), c.console);
        expectedFile += c.file + lineEnd;
        EXPECT_EQ(ReadBytes(folder.Path() / "log.txt"), expectedFile) << c.console;
    }
}

TEST(Log, TheConsoleLineEndsTheMessageAtItsFirstZeroByteAndTheFileLineKeepsItWhole) {
    // The console line takes the message as the format "%s" does; the file line takes
    // every byte, and a long message arrives whole.
    const std::string cases[] = {std::string("before\0after", 12), std::string(20000, 'x')};
    TemporaryFolder folder;
    Log log(folder.ServerFolder(), FixedClock(kStartTime));
    std::string expectedFile;
    for (const std::string& message : cases) {
        testing::internal::CaptureStdout();
        log.Info(message);
        EXPECT_EQ(CapturedConsole(), "Info: " + std::string(message.c_str()) + "\n");
        expectedFile += "2024-03-07 09:05:03: Info - " + message + TextLineEnd();
        EXPECT_EQ(ReadBytes(folder.Path() / "log.txt"), expectedFile);
    }
}

TEST(Log, AReasonFollowsItsLineWhateverOtherThreadsWriteMeanwhile) {
    constexpr int kRounds = 300;
    TemporaryFolder folder;
    TestConsole& console = MakeTestConsole(4 * 1024 * 1024, 64 * 1024);
    Log log(folder.ServerFolder(), FixedClock(kStartTime), &console.queue);
    // Other threads log, and queue console text of their own as the prompt does, until the
    // reasons are written; each a bounded number of times, so that the queue has room for
    // all however slowly its writer goes.
    constexpr int kMostOtherLines = 2000;
    constexpr int kMostPrompts = 100000;
    std::atomic<bool> done{false};
    std::thread logging([&log, &done] {
        for (int line = 0; line < kMostOtherLines && !done.load(); ++line) {
            log.Info("other");
        }
    });
    std::thread prompting([&console, &done] {
        for (int prompt = 0; prompt < kMostPrompts && !done.load(); ++prompt) {
            static_cast<void>(console.queue.Append({"prompt\n"}));
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        log.ErrorWithReason("failed", "why");
    }
    done.store(true);
    logging.join();
    prompting.join();
    log.ErrorWithReason("alone", "");
    ASSERT_TRUE(console.queue.WaitUntilWritten(std::chrono::seconds(10)));

    struct Case {
        const char* where;
        std::vector<std::string> lines;
        std::string failed, reason, alone;
    };
    const Case cases[] = {
        {"console", Lines(console.output.Text()), "Error: failed", "Error: why", "Error: alone"},
        {"file", Lines(ReadText(folder.Path() / "log.txt")), "2024-03-07 09:05:03: Error - failed",
         "2024-03-07 09:05:03: Error - why", "2024-03-07 09:05:03: Error - alone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        int failedLines = 0;
        int reasonsAfterThem = 0;
        for (std::size_t index = 0; index + 1 < c.lines.size(); ++index) {
            if (c.lines[index] == c.failed) {
                ++failedLines;
                reasonsAfterThem += c.lines[index + 1] == c.reason ? 1 : 0;
            }
        }
        EXPECT_EQ(failedLines, kRounds);
        EXPECT_EQ(reasonsAfterThem, kRounds);
        ASSERT_FALSE(c.lines.empty());
        EXPECT_EQ(c.lines.back(), c.alone);
    }
}

TEST(Log, InstanceWritesToLogTxtBesideTheExecutable) {
    std::optional<std::string> executable = ReadExecutablePath();
    ASSERT_TRUE(executable.has_value());
    const fs::path logFile = platform::ToNativePath(LogFolderOf(*executable) + "log.txt");
    std::random_device random;
    const std::string message = "log test marker " + std::to_string(random());

    testing::internal::CaptureStdout();
    Log::Instance().Info(message);
    EXPECT_EQ(CapturedConsole(), "Info: " + message + "\n");

    // Other tests may log to the same file; the marker finds this test's line.
    const std::string suffix = ": Info - " + message;
    int found = 0;
    for (const std::string& line : Lines(ReadText(logFile))) {
        if (line.size() == 19 + suffix.size() && line.compare(19, suffix.size(), suffix) == 0) {
            EXPECT_TRUE(IsTimestamp(line.substr(0, 19), ':')) << line;
            ++found;
        }
    }
    EXPECT_EQ(found, 1) << logFile;
}

TEST(Log, PrintsTheConsoleLineAndReturnsWhenTheFileCannotBeWritten) {
    struct Case {
        const char* name;
        bool logIsFolder;
    };
    const Case cases[] = {{"folder does not exist", false}, {"log.txt is a folder", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        std::string target = folder.ServerFolder() + "missing\\";
        if (c.logIsFolder) {
            fs::create_directories(folder.Path() / "log.txt" / "inside");
            target = folder.ServerFolder();
        }
        Log log(target, FixedClock(kStartTime));
        testing::internal::CaptureStdout();
        log.Error("unable to listen on socket");
        EXPECT_EQ(CapturedConsole(), "Error: unable to listen on socket\n");
        const std::vector<std::string> expected =
            c.logIsFolder ? std::vector<std::string>{"log.txt"} : std::vector<std::string>{};
        EXPECT_EQ(folder.EntryNames(), expected);
        EXPECT_EQ(fs::exists(folder.Path() / "log.txt" / "inside"), c.logIsFolder);
    }
}

TEST(Log, ANamedPipeAtLogTxtGetsNoLineAndDoesNotHoldTheCallBack) {
    TemporaryFolder folder;
    const fs::path pipe = folder.Path() / "log.txt";
    if (!testplatform::MakeNamedPipe(pipe)) {
        GTEST_SKIP() << "no named pipes in this system's file system";
    }
    Log log(folder.ServerFolder(), FixedClock(kStartTime));
    testing::internal::CaptureStdout();
    std::atomic<bool> returned{false};
    std::thread logging([&log, &returned] {
        log.Error("unable to listen on socket");
        returned = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!returned && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool returnedInTime = returned;
    std::string pipedText;
    if (!returnedInTime) {
        // A reader lets the waiting open through, so that the test still ends.
        pipedText = ReadText(pipe);
    }
    logging.join();
    EXPECT_EQ(CapturedConsole(), "Error: unable to listen on socket\n");
    EXPECT_TRUE(returnedInTime) << "the log call waited for a reader of the pipe";
    EXPECT_EQ(pipedText, "");
}

// Returns the index of the first entry in which two lists differ, or the length of the
// shorter one when one begins with the other.
std::size_t FirstDifference(const std::vector<std::string>& one,
                            const std::vector<std::string>& other) {
    std::size_t index = 0;
    while (index < one.size() && index < other.size() && one[index] == other[index]) {
        ++index;
    }
    return index;
}

// Two threads log many long lines through one log whose file starts just under the limit,
// so that it is moved aside several times while both write.
void LogFromTwoThreads(const TimeSource& clock, bool expectOneMoveAside) {
    constexpr int kThreads = 2;
    constexpr int kLinesPerThread = 400;
    const std::string padding(4000, '.');
    const std::string prefill(static_cast<std::size_t>(kLogFileSizeLimit) - 100, 'p');
    TemporaryFolder folder;
    WriteBytes(folder.Path() / "log.txt", prefill + "\n");
    // A console of its own with room for every line, so that none is dropped however far
    // its writer falls behind.
    TestConsole& console = MakeTestConsole(8 * 1024 * 1024, 64 * 1024);
    Log log(folder.ServerFolder(), clock, &console.queue);

    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&log, &padding, thread] {
            for (int line = 0; line < kLinesPerThread; ++line) {
                log.Info(std::to_string(thread) + " " + std::to_string(line) + " " + padding);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(console.queue.WaitUntilWritten(std::chrono::seconds(10)));
    const std::string consoleText = console.output.Text();

    std::map<std::string, int> consoleCounts;
    std::vector<std::string> consoleOrder;
    for (const std::string& line : Lines(consoleText)) {
        ASSERT_EQ(line.compare(0, 6, "Info: "), 0) << line.substr(0, 40);
        ++consoleCounts[line.substr(6)];
        consoleOrder.push_back(line.substr(6));
    }
    std::map<std::string, int> fileCounts;
    std::vector<std::string> fileOrder;
    int prefillCount = 0;
    // Sorted by name, the moved-aside files come in the order of their times, and log.txt
    // after them.
    std::vector<std::string> names = folder.EntryNames();
    for (const std::string& name : names) {
        for (const std::string& line : Lines(ReadText(folder.Path() / name))) {
            if (line == prefill) {
                ++prefillCount;
                continue;
            }
            ASSERT_TRUE(IsTimestamp(line.substr(0, 19), ':')) << name << ": " << line.substr(0, 40);
            ASSERT_EQ(line.compare(19, 9, ": Info - "), 0) << name << ": " << line.substr(0, 40);
            ++fileCounts[line.substr(28)];
            fileOrder.push_back(line.substr(28));
        }
    }
    EXPECT_EQ(prefillCount, 1);
    ASSERT_EQ(fileCounts.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
    EXPECT_EQ(consoleCounts, fileCounts);
    // Each call queues and appends under one lock, so the files hold the console's order.
    const std::size_t difference = FirstDifference(consoleOrder, fileOrder);
    EXPECT_EQ(difference, consoleOrder.size())
        << "console line " << difference << " is not file line " << difference;
    for (const auto& [message, count] : fileCounts) {
        EXPECT_EQ(count, 1) << message.substr(0, 20);
    }
    if (expectOneMoveAside) {
        EXPECT_EQ(names.size(), 2u);
    } else {
        EXPECT_GE(names.size(), 3u);
    }
}

TEST(Log, LosesAndDoublesNoLineWhenTwoThreadsLogAcrossMovesAside) {
    {
        SCOPED_TRACE("every move aside in the same second: all but the first fail");
        LogFromTwoThreads(FixedClock(kStartTime), true);
    }
    {
        SCOPED_TRACE("a new second at every reading: every move aside succeeds");
        LogFromTwoThreads(SteppingClock(kStartTime), false);
    }
}

}  // namespace
