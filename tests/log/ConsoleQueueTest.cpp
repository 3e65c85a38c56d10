#include "log/ConsoleQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "ConsoleFixtures.h"
#include "support/RunAside.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Appends text on a thread of its own and returns what Append returned; fails the test
// when the call has not returned within 10 s, as when the console holds its caller.
bool AppendAside(ConsoleQueue& queue, const std::string& text) {
    auto result = RunAside([&queue, text] { return queue.Append({text}); });
    if (result.wait_for(seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "Append waited for the console: " << text;
        return false;
    }
    return result.get();
}

// Returns the line that says how many lines the console missed.
std::string MissedLine(const std::string& count) {
    return "Error: the console missed " + count + "; log.txt has them\n";
}

// A line of 32 bytes, numbered.
std::string Line32(int number) {
    std::string line = "line " + std::to_string(number) + " ";
    line.resize(31, '.');
    return line + "\n";
}

// True when text neither begins nor ends inside a UTF-8 character.
bool HoldsWholeCharacters(const std::string& text) {
    auto isContinuation = [](char byte) {
        return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
    };
    if (text.empty() || isContinuation(text.front())) {
        return text.empty();
    }
    std::size_t start = text.size() - 1;
    while (start > 0 && isContinuation(text[start])) {
        --start;
    }
    const auto lead = static_cast<unsigned char>(text[start]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return text.size() - start == length;
}

TEST(ConsoleQueue, ShowsEveryTextInOrderUnchangedInPiecesOfWholeCharacters) {
    const std::vector<std::string> texts = {
        "Info: listening for socket connections...\n",
        "\n",
        "Info: serving /srv/пример/日本語/\xF0\x9F\x98\x80 on port 80\n",
        "Error: " + std::string(40, 'x') + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n",
        "Press Enter to quit...\n\n",
    };
    // Pieces of 7 bytes, so that most characters of two bytes and more meet a piece's end.
    TestConsole& console = MakeTestConsole(4096, 7);
    std::string expected;
    for (const std::string& text : texts) {
        EXPECT_TRUE(console.queue.Append({text}));
        expected += text;
    }
    EXPECT_TRUE(console.queue.Append({"Info", ": ", "four parts", "\n"}));
    expected += "Info: four parts\n";
    ASSERT_TRUE(console.queue.WaitUntilWritten(seconds(10)));
    EXPECT_EQ(console.output.Text(), expected);
    for (const std::string& piece : console.output.Pieces()) {
        EXPECT_LE(piece.size(), 7u);
        EXPECT_TRUE(HoldsWholeCharacters(piece)) << piece;
    }
}

TEST(ConsoleQueue, AHeldConsoleHoldsNoCallerAndTheMissedLinesAreToldBeforeTheNextLineShown) {
    // 256 bytes wait at most, and the writer takes 64 at a time.
    TestConsole& console = MakeTestConsole(256, 64);
    console.output.Hold();
    ASSERT_TRUE(AppendAside(console.queue, Line32(0)));
    // The writer holds line 0 inside the console, and the queue is empty.
    ASSERT_TRUE(console.output.WaitForCalls(1));
    for (int number = 1; number <= 8; ++number) {
        EXPECT_TRUE(AppendAside(console.queue, Line32(number))) << number;
    }
    // The queue is full.
    EXPECT_FALSE(AppendAside(console.queue, Line32(9)));
    EXPECT_FALSE(AppendAside(console.queue, Line32(10)));
    // One write through: the writer takes lines 1 and 2, and 64 bytes are free.
    console.output.LetThrough(1);
    ASSERT_TRUE(console.output.WaitForCalls(2));
    // The line of the missed lines and line 11 together need 84.
    EXPECT_FALSE(AppendAside(console.queue, Line32(11)));
    // One more: lines 3 and 4 taken, 128 bytes free. Text still waits, so the line of the
    // missed lines waits for the next line that fits, and counts what is dropped meanwhile:
    // with it, a line of 100 bytes does not fit.
    console.output.LetThrough(1);
    ASSERT_TRUE(console.output.WaitForCalls(3));
    EXPECT_FALSE(AppendAside(console.queue, std::string(99, 'x') + "\n"));
    EXPECT_TRUE(AppendAside(console.queue, Line32(12)));
    console.output.Release();
    ASSERT_TRUE(console.queue.WaitUntilWritten(seconds(10)));

    std::string expected;
    for (int number = 0; number <= 8; ++number) {
        expected += Line32(number);
    }
    expected += MissedLine("4 lines") + Line32(12);
    EXPECT_EQ(console.output.Text(), expected);
}

TEST(ConsoleQueue, TheMissedLinesAreToldOnceTheConsoleTakesOutputAgainWithoutANextLine) {
    struct Case {
        const char* name;
        std::vector<std::string> dropped;
        const char* count;
    };
    const Case cases[] = {
        {"one line", {"dropped\n"}, "1 line"},
        {"texts of one line and of two", {"dropped\n", "dropped\n", "two\n\n"}, "4 lines"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConsole& console = MakeTestConsole(64, 64);
        console.output.Hold();
        ASSERT_TRUE(AppendAside(console.queue, "held\n"));
        ASSERT_TRUE(console.output.WaitForCalls(1));
        const std::string waiting(63, 'w');
        ASSERT_TRUE(AppendAside(console.queue, waiting + "\n"));
        for (const std::string& text : c.dropped) {
            EXPECT_FALSE(AppendAside(console.queue, text));
        }
        console.output.Release();
        // The line of the missed lines is queued once what waited has been written; the
        // second wait waits for it too.
        ASSERT_TRUE(console.queue.WaitUntilWritten(seconds(10)));
        ASSERT_TRUE(console.queue.WaitUntilWritten(seconds(10)));
        EXPECT_EQ(console.output.Text(), "held\n" + waiting + "\n" + MissedLine(c.count));
    }
}

TEST(ConsoleQueue, TheWaitForTheWriterEndsAtItsBoundWhileTheConsoleTakesNothing) {
    const milliseconds bound(200);
    TestConsole& console = MakeTestConsole(256, 64);
    console.output.Hold();
    ASSERT_TRUE(AppendAside(console.queue, "Info: Application terminated.\n"));
    ASSERT_TRUE(console.output.WaitForCalls(1));
    ConsoleQueue& queue = console.queue;
    auto waited = RunAside([&queue, bound] {
        const auto start = steady_clock::now();
        const bool written = queue.WaitUntilWritten(bound);
        return std::make_pair(written, steady_clock::now() - start);
    });
    ASSERT_EQ(waited.wait_for(seconds(10)), std::future_status::ready)
        << "the wait went on past its bound";
    const auto [written, elapsed] = waited.get();
    EXPECT_FALSE(written);
    EXPECT_GE(elapsed, bound);
    console.output.Release();
    EXPECT_TRUE(queue.WaitUntilWritten(seconds(10)));
    EXPECT_EQ(console.output.Text(), "Info: Application terminated.\n");
}

TEST(ConsoleQueue, TextThatTheConsoleRefusesIsLostAndWhatFollowsIsShown) {
    TestConsole& console = MakeTestConsole(256, 64);
    console.output.Refuse(1);
    EXPECT_TRUE(console.queue.Append({"refused\n"}));
    ASSERT_TRUE(console.queue.WaitUntilWritten(seconds(10)));
    EXPECT_TRUE(console.queue.Append({"shown\n"}));
    ASSERT_TRUE(console.queue.WaitUntilWritten(seconds(10)));
    EXPECT_EQ(console.output.Text(), "shown\n");
    // Neither the refused text nor a line about it is written again.
    EXPECT_EQ(console.output.Calls(), 2);
}

}  // namespace
