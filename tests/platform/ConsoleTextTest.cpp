// The Windows build's text for standard output: the bytes with CR LF line ends for a file
// or a pipe, and UTF-16 in slices that cut no character for the console's wide-character
// call.
#include "platform/windows/ConsoleText.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/Platform.h"

namespace {

TEST(ConsoleText, EveryLineFeedBecomesCarriageReturnAndLineFeedAsInTextMode) {
    struct Case {
        std::string text;
        std::string converted;
    };
    const Case cases[] = {
        {"", ""},
        {"no line end", "no line end"},
        {"Info: listening for socket connections...\n",
         "Info: listening for socket connections...\r\n"},
        {"Press Enter to quit...\n\n", "Press Enter to quit...\r\n\r\n"},
        // A carriage return of the text stays, as a stream in text mode keeps it.
        {"a\r\n", "a\r\r\n"},
        {"\xe6\x97\xa5\n", "\xe6\x97\xa5\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::WithCarriageReturns(c.text.data(), c.text.size()), c.converted)
            << c.text;
    }
}

TEST(ConsoleText, TheConsoleGetsEveryCharacterInUtf16WithCarriageReturns) {
    struct Case {
        std::string text;
        std::wstring wide;
    };
    const Case cases[] = {
        {"", L""},
        {"Info: serving C:\\srv\\webroot on port 80\n",
         L"Info: serving C:\\srv\\webroot on port 80\r\n"},
        // Two, three and four bytes a character; the last is a surrogate pair in UTF-16.
        {"C:\\J\xc3\xbcrgen\\\xe6\x97\xa5\xe6\x9c\xac\\\xf0\x9f\x98\x80\n",
         L"C:\\J\u00fcrgen\\\u65e5\u672c\\\xd83d\xde00\r\n"},
        // A byte of code page 1252, and a character cut short: shown as U+FFFD, the rest
        // as it is.
        {"caf\xe9 ok\n", L"caf\xfffd ok\r\n"},
        {"a\xe6\x97\n", L"a\xfffd\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::ConsoleWideText(c.text.data(), c.text.size()), c.wide) << c.text;
    }
}

TEST(ConsoleText, ASliceNeverEndsBetweenTheHalvesOfASurrogatePair) {
    const std::wstring text =
        L"ab\xd83d\xde00"
        L"c";
    struct Case {
        std::size_t start;
        std::size_t most;
        std::size_t slice;
    };
    const Case cases[] = {
        {0, 5, 5},                        // all that is left
        {0, 9, 5}, {0, 2, 2}, {0, 3, 2},  // the first half of the pair waits for the next slice
        {0, 4, 4}, {2, 2, 2}, {3, 2, 2}, {5, 2, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::ConsoleSlice(text, c.start, c.most), c.slice)
            << "from " << c.start << ", at most " << c.most;
    }
}

// Standard output is a pipe while the text is written; the pipe's reader then takes it all.
// Returns what came, or nothing when the pipe could not be set up.
std::string WrittenThroughAPipe(const std::string& text) {
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    if (CreatePipe(&reader, &writer, nullptr, 64 * 1024) == FALSE) {
        return std::string();
    }
    const HANDLE before = GetStdHandle(STD_OUTPUT_HANDLE);
    std::string read;
    if (SetStdHandle(STD_OUTPUT_HANDLE, writer) != FALSE) {
        const bool wrote = platform::WriteToStandardOutput(text.data(), text.size());
        static_cast<void>(SetStdHandle(STD_OUTPUT_HANDLE, before));
        static_cast<void>(CloseHandle(writer));
        writer = nullptr;
        char bytes[4096];
        DWORD count = 0;
        while (wrote && ReadFile(reader, bytes, sizeof bytes, &count, nullptr) != FALSE &&
               count > 0) {
            read.append(bytes, count);
        }
    }
    if (writer != nullptr) {
        static_cast<void>(CloseHandle(writer));
    }
    static_cast<void>(CloseHandle(reader));
    return read;
}

TEST(ConsoleText, StandardOutputThatIsAPipeGetsTheTextWithCarriageReturns) {
    EXPECT_EQ(WrittenThroughAPipe("Info: one\nInfo: two\n"), "Info: one\r\nInfo: two\r\n");
}

}  // namespace
