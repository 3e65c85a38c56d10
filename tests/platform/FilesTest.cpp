/*
 * Runs the platform's file calls against real files in a temporary folder and compares the results
 * with what the standard library, through the support helpers, reads and writes there. Paths start
 * in the server's form, with backslashes, and pass through ToNativePath before a file is opened,
 * appended to or renamed; ResolveFullPath is tested on the server's form directly. Where the
 * systems differ, as with colons, named pipes or limits on descriptors, a helper reports what is
 * possible and the test changes its expectation, leaves out a step or skips itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <system_error>

#include "platform/Platform.h"
#include "support/FileBytes.h"
#include "support/RunAside.h"
#include "support/TemporaryFolder.h"
#include "support/TestPlatform.h"

namespace {

namespace fs = std::filesystem;

// Returns the native path of the entry name (UTF-8, "/" between folders) of folder.
// The name is joined as bytes, so that it may hold bytes that are not UTF-8.
std::string Native(const TemporaryFolder& folder, std::string name) {
    // The server's form separates folders with backslashes on every system, and ToNativePath
    // expects that form. Nothing is put between the folder and the name, so ServerFolder must end
    // with a separator.
    std::replace(name.begin(), name.end(), '/', '\\');
    return platform::ToNativePath(folder.ServerFolder() + name);
}

// Names that the system's file calls must reach as they are: a path that passes the 260
// characters of the system's traditional limit, and names in alphabets of two and three
// bytes a character in UTF-8, which no single-byte code page shows.
const std::string kFarNames[] = {
    std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(100, 'c') +
        "/page.html",
    "\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0/\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.html",
    "\xe9\x95\xb7\xe3\x81\x84/\xe5\x90\x8d\xe5\x89\x8d.gif",
};

// One file goes through all the calls in turn, and each step relies on the content that the step
// before it left.
TEST(Files, APathOfAnyLengthOrAlphabetIsOpenedMeasuredAppendedAndMoved) {
    for (const std::string& name : kFarNames) {
        TemporaryFolder folder;
        const fs::path file = folder.Path() / fs::u8path(name);
        WriteBytes(file, "first");
        const std::string native = Native(folder, name);

        // Stays open to the end of the round, so the append and the rename below also show that a
        // reader does not lock the file against them.
        platform::ReadOnlyFile reader;
        ASSERT_EQ(reader.Open(native), platform::OpenResult::kOpened) << name;
        EXPECT_EQ(reader.Size(), 5) << name;
        platform::UpdatableFile updater;
        ASSERT_TRUE(updater.Open(native)) << name;
        EXPECT_EQ(updater.Size(), 5) << name;
        EXPECT_TRUE(updater.AppendTextAndClose(" second")) << name;
        EXPECT_FALSE(updater.IsOpen()) << name;
        EXPECT_EQ(ReadBytes(file), "first second") << name;

        // The rename frees the name, so AppendText has to create a new file there. Had it reached
        // the moved file, that one would read "first secondnew".
        const std::string moved = Native(folder, name + ".old");
        EXPECT_TRUE(platform::RenameFileNoReplace(native, moved)) << name;
        EXPECT_TRUE(platform::AppendText(native, "new")) << name;
        EXPECT_EQ(ReadBytes(file), "new") << name;
        EXPECT_EQ(ReadBytes(fs::path(file) += ".old"), "first second") << name;
        // Folds to itself: the two dots take back the file's name, the single dot goes, and the
        // name is added again. The name before the dots is a file and not a folder, so the folding
        // must work on the text; a walk through the file system would fail there.
        const std::string serverForm = ServerForm(file);
        EXPECT_EQ(platform::ResolveFullPath(serverForm + "\\..\\.\\" + file.filename().u8string()),
                  serverForm)
            << name;
    }
}

// A call that read the name in code page 1252 would find the accented file and serve or move it
// under a name that nobody gave it. Both the open and the rename must fail instead.
TEST(Files, BytesThatAreNotUtf8NeverNameAFileOfAnotherCodePage) {
    TemporaryFolder folder;
    // "\xe9" alone is no character of UTF-8; in code page 1252 it is the e with an acute
    // accent, which UTF-8 writes "\xc3\xa9".
    WriteBytes(folder.Path() / fs::u8path("\xc3\xa9.html"), "accented");
    platform::ReadOnlyFile file;
    EXPECT_EQ(file.Open(Native(folder, "\xe9.html")), platform::OpenResult::kUnavailable);
    EXPECT_FALSE(
        platform::RenameFileNoReplace(Native(folder, "\xe9.html"), Native(folder, "moved.html")));
    // The refused rename must also leave the accented file in place, with its content.
    EXPECT_EQ(ReadBytes(folder.Path() / fs::u8path("\xc3\xa9.html")), "accented");
}

TEST(Files, AColonIsAnOrdinaryCharacterOnlyWhereANameMayHoldOne) {
    TemporaryFolder folder;
    WriteBytes(folder.Path() / "index.html", "index");
    // On Windows each would name a stream of index.html, or index.html itself.
    const std::string names[] = {"index.html:Zone.Identifier", "index.html::$DATA",
                                 "index.html:", "a:b/index.html"};
    // Decides every expectation below: either the names are plain files of their own, or all of
    // them are refused by the open and by ResolveFullPath alike.
    const bool colonsAllowed = testplatform::NamesMayHoldColons();
    for (const std::string& name : names) {
        // Written only where a colon is ordinary; elsewhere the write itself could create a stream
        // of index.html. The content is the name, so the size checked below tells the files apart
        // from each other and from index.html with its 5 bytes.
        if (colonsAllowed) {
            WriteBytes(folder.Path() / fs::u8path(name), name);
        }
        platform::ReadOnlyFile file;
        const platform::OpenResult expected =
            colonsAllowed ? platform::OpenResult::kOpened : platform::OpenResult::kUnavailable;
        EXPECT_EQ(file.Open(Native(folder, name)), expected) << name;
        EXPECT_EQ(file.Size(), colonsAllowed ? static_cast<std::int64_t>(name.size()) : -1) << name;
        // The name keeps its forward slash here, as only the refusal matters: an empty result
        // means that the path is not accepted.
        const std::string resolved = platform::ResolveFullPath(folder.ServerFolder() + name);
        EXPECT_EQ(resolved.empty(), !colonsAllowed) << name;
    }
}

// Every byte value, line ends, end-of-file marks and zero bytes among them, many times over.
std::string EveryByteValue(int repetitions) {
    std::string block;
    // The counter is an int because a char could not reach 256 to end the loop.
    for (int value = 0; value < 256; ++value) {
        block += static_cast<char>(value);
    }
    std::string content;
    for (int index = 0; index < repetitions; ++index) {
        content += block;
    }
    return content;
}

TEST(ReadOnlyFile, ReadsEveryByteAsItIsAndFromTheStartOnEachCall) {
    TemporaryFolder folder;
    // 300 blocks of 256 bytes make 76,800 bytes, so a read that stops at a zero byte, at an
    // end-of-file mark or after a small buffer comes out short.
    const std::string content = EveryByteValue(300);
    WriteBytes(folder.Path() / "bytes.gif", content);
    const auto size = static_cast<std::int64_t>(content.size());

    platform::ReadOnlyFile file;
    ASSERT_EQ(file.Open(Native(folder, "bytes.gif")), platform::OpenResult::kOpened);
    EXPECT_EQ(file.Size(), size);
    // The 100 extra bytes hold a known filler. The read asks for 76,900 bytes, must report 76,800,
    // and must leave the filler as it was.
    std::string buffer(content.size() + 100, 'x');
    EXPECT_EQ(file.ReadFromStart(buffer.data(), size + 100), size);
    EXPECT_EQ(buffer.substr(0, content.size()), content);
    EXPECT_EQ(buffer.substr(content.size()), std::string(100, 'x'));

    // The first call read to the end of the file, so a read that went on from there would give 0
    // bytes here.
    std::string again(10, 'x');
    EXPECT_EQ(file.ReadFromStart(again.data(), 10), 10);
    EXPECT_EQ(again, content.substr(0, 10));
}

// Size zero is a valid result and differs from the -1 that stands for no open file; a read of it
// gives 0 bytes and leaves the buffer alone.
TEST(ReadOnlyFile, AnEmptyFileOpensWithSizeZero) {
    TemporaryFolder folder;
    WriteBytes(folder.Path() / "empty.html", "");
    platform::ReadOnlyFile file;
    ASSERT_EQ(file.Open(Native(folder, "empty.html")), platform::OpenResult::kOpened);
    EXPECT_EQ(file.Size(), 0);
    char byte = 'x';
    EXPECT_EQ(file.ReadFromStart(&byte, 1), 0);
}

// Opens on a thread of its own, so that an open that waits fails the test instead of
// hanging it.
std::future<platform::OpenResult> OpenAside(const std::string& nativePath) {
    // The path is captured by value, since the thread may still be using it after the caller's
    // string is gone.
    return RunAside([nativePath] {
        platform::ReadOnlyFile file;
        return file.Open(nativePath);
    });
}

// Opening a pipe that has no writer normally waits for one, and a device name could open the
// device instead of a file. Each open therefore runs aside and has 20 seconds to answer.
TEST(ReadOnlyFile, RefusesAtOnceWhatIsNotARegularFile) {
    TemporaryFolder folder;
    fs::create_directories(folder.Path() / "folder");
    const bool hasPipe = testplatform::MakeNamedPipe(folder.Path() / "pipe");
    // Names that Windows keeps for its devices, in every folder and with any extension.
    // Elsewhere they are plain names of files that do not exist.
    const std::string names[] = {
        "missing.html", "folder",     "folder\\", "CON",  "con",       "NUL",  "nul.txt",
        "AUX",          "aux.tar.gz", "PRN",      "COM1", "COM1.html", "LPT1", "CON.html",
    };
    for (const std::string& name : names) {
        std::future<platform::OpenResult> opened = OpenAside(Native(folder, name));
        ASSERT_EQ(opened.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
        EXPECT_EQ(opened.get(), platform::OpenResult::kUnavailable) << name;
    }
    // Checked only where the helper could make a pipe; without one the open would fail as for a
    // missing file and prove nothing.
    if (hasPipe) {
        std::future<platform::OpenResult> opened = OpenAside(Native(folder, "pipe"));
        ASSERT_EQ(opened.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(opened.get(), platform::OpenResult::kUnavailable);
    }
}

// The file exists all along, so the answer has to be kOutOfResources and not kUnavailable, which
// would report it as missing.
TEST(ReadOnlyFile, SaysWhenTheSystemLacksTheDescriptorsForTheOpen) {
    TemporaryFolder folder;
    WriteBytes(folder.Path() / "page.html", "page");
    const std::string path = Native(folder, "page.html");
    {
        // Holds the descriptors until the end of this block; the open after the block must then
        // succeed on the same path, which shows that the shortage alone caused the failure.
        testplatform::DescriptorsUsedUp usedUp;
        if (!usedUp.IsUsedUp()) {
            GTEST_SKIP() << "the descriptors of this process cannot be used up here";
        }
        platform::ReadOnlyFile file;
        EXPECT_EQ(file.Open(path), platform::OpenResult::kOutOfResources);
        EXPECT_EQ(file.Size(), -1);
    }
    platform::ReadOnlyFile file;
    EXPECT_EQ(file.Open(path), platform::OpenResult::kOpened);
}

TEST(Files, AnOpenThatFailsLeavesNoFileOpenNorTheSizeOfAnEarlierOne) {
    TemporaryFolder folder;
    WriteBytes(folder.Path() / "page.html", "page");
    const std::string page = Native(folder, "page.html");
    const std::string missing = Native(folder, "missing.html");

    platform::ReadOnlyFile reader;
    ASSERT_EQ(reader.Open(page), platform::OpenResult::kOpened);
    EXPECT_EQ(reader.Size(), 4);
    // The same object is used again on purpose. If the failed open kept the earlier file, Size
    // would still say 4 and the read below would return a byte of page.html.
    EXPECT_EQ(reader.Open(missing), platform::OpenResult::kUnavailable);
    EXPECT_EQ(reader.Size(), -1);
    char byte = 'x';
    EXPECT_EQ(reader.ReadFromStart(&byte, 1), 0);

    platform::UpdatableFile updater;
    ASSERT_TRUE(updater.Open(page));
    EXPECT_EQ(updater.Size(), 4);
    EXPECT_FALSE(updater.Open(missing));
    EXPECT_FALSE(updater.IsOpen());
    EXPECT_EQ(updater.Size(), -1);
    // With no file open the append must report failure, and it must not reach page.html, which
    // this object had open before.
    EXPECT_FALSE(updater.AppendTextAndClose("line"));
    EXPECT_EQ(ReadBytes(folder.Path() / "page.html"), "page");
}

TEST(Files, EveryCallClosesWhatItOpens) {
    TemporaryFolder folder;
    WriteBytes(folder.Path() / "page.html", "page");
    const std::string page = Native(folder, "page.html");
    const std::string log = Native(folder, "log.txt");
    // Taken before the first round as the base of the comparison at the end; 0 means that the
    // count is not known.
    const std::size_t before = testplatform::OpenHandles();
    if (before == 0) {
        GTEST_SKIP() << "the system does not say how many handles the process has open";
    }
    // Many times over, so that a handle left open by any of them stands out from whatever
    // else the process opens meanwhile.
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(platform::AppendText(log, "line\n"));
        platform::UpdatableFile updater;
        ASSERT_TRUE(updater.Open(log));
        ASSERT_TRUE(updater.AppendTextAndClose("line\n"));
        platform::ReadOnlyFile reader;
        ASSERT_EQ(reader.Open(page), platform::OpenResult::kOpened);
        // Opening again on an object that already has a file must close the first one; its handle
        // would otherwise be lost, as the object can release only the one it holds.
        ASSERT_EQ(reader.Open(page), platform::OpenResult::kOpened) << "opened again";
    }
    // One handle lost in each round would add 100, while up to 9 more than before are allowed for
    // what else the process opens.
    EXPECT_LT(testplatform::OpenHandles(), before + kRounds / 10);
}

// The first reader stays open through every step. On Windows this depends on how the file is
// shared when it is opened: without sharing for writing and deleting, the write, the rename or the
// removal would be refused.
TEST(ReadOnlyFile, LeavesTheFileFreeToBeWrittenRenamedAndRemoved) {
    TemporaryFolder folder;
    WriteBytes(folder.Path() / "page.html", "first");
    platform::ReadOnlyFile file;
    ASSERT_EQ(file.Open(Native(folder, "page.html")), platform::OpenResult::kOpened);

    platform::ReadOnlyFile secondReader;
    EXPECT_EQ(secondReader.Open(Native(folder, "page.html")), platform::OpenResult::kOpened);
    {
        std::ofstream writer(folder.Path() / "page.html", std::ios::out | std::ios::app);
        writer << " second";
        writer.close();
        EXPECT_FALSE(writer.fail());
    }
    // The size is kept from the open: still the 5 bytes of "first", although the file now has 12
    // with the 7 of " second". A later reader sees the 12.
    EXPECT_EQ(file.Size(), 5) << "measured when it was opened";
    platform::ReadOnlyFile laterReader;
    ASSERT_EQ(laterReader.Open(Native(folder, "page.html")), platform::OpenResult::kOpened);
    EXPECT_EQ(laterReader.Size(), 12) << "the write reached the file";
    EXPECT_TRUE(
        platform::RenameFileNoReplace(Native(folder, "page.html"), Native(folder, "old.html")));
    std::error_code error;
    EXPECT_TRUE(fs::remove(folder.Path() / "old.html", error)) << error.message();
}

TEST(AppendText, AWriteThatTheSystemCutsShortLeavesTheFileAsItWasAndSaysSo) {
    TemporaryFolder folder;
    const std::string earlier(100, 'e');
    const std::string line = std::string(1000, 'l') + "\n";
    WriteBytes(folder.Path() / "log.txt", earlier);
    const std::string path = Native(folder, "log.txt");
    {
        // Room for half of the line: the system takes a part of it, then refuses the rest.
        testplatform::FileSizeLimit limit(earlier.size() + line.size() / 2);
        // A skip rather than a failure: without the limit the write would simply succeed.
        if (!limit.IsSet()) {
            GTEST_SKIP() << "no limit on the size of a file can be set here";
        }
        EXPECT_FALSE(platform::AppendText(path, line));
        EXPECT_EQ(ReadBytes(folder.Path() / "log.txt"), earlier) << "by its path";
        platform::UpdatableFile file;
        ASSERT_TRUE(file.Open(path));
        EXPECT_FALSE(file.AppendTextAndClose(line));
        EXPECT_EQ(ReadBytes(folder.Path() / "log.txt"), earlier) << "opened for update";
    }
    // The limit ended with the block above, so the whole line now fits, and it follows directly on
    // the earlier text with no remains of the failed attempts between them.
    EXPECT_TRUE(platform::AppendText(path, line));
    EXPECT_EQ(ReadBytes(folder.Path() / "log.txt"), earlier + line);
}

TEST(RenameFileNoReplace, RenamesOnlyOntoAFreeName) {
    TemporaryFolder folder;
    WriteBytes(folder.Path() / "log.txt", "log");
    EXPECT_TRUE(
        platform::RenameFileNoReplace(Native(folder, "log.txt"), Native(folder, "moved.txt")));
    EXPECT_FALSE(fs::exists(folder.Path() / "log.txt"));
    EXPECT_EQ(ReadBytes(folder.Path() / "moved.txt"), "log");

    WriteBytes(folder.Path() / "log.txt", "new");
    // The target name is taken, so the call must fail and both files must keep their content. A
    // plain rename on POSIX systems would replace the target without a word.
    EXPECT_FALSE(
        platform::RenameFileNoReplace(Native(folder, "log.txt"), Native(folder, "moved.txt")));
    EXPECT_EQ(ReadBytes(folder.Path() / "log.txt"), "new");
    EXPECT_EQ(ReadBytes(folder.Path() / "moved.txt"), "log");

    // A missing source fails as well and must leave nothing behind under the new name.
    EXPECT_FALSE(
        platform::RenameFileNoReplace(Native(folder, "missing.txt"), Native(folder, "x.txt")));
    EXPECT_FALSE(fs::exists(folder.Path() / "x.txt"));
}

struct ResolveCase {
    std::string relative;
    // Added directly to the resolved current folder, which is why each starts with a backslash.
    std::string expectedBelowTheCurrentFolder;
};

TEST(ResolveFullPath, TakesARelativePathAgainstTheCurrentFolderAndFoldsDots) {
    // An empty path stands for the current folder. The expectations below fit a folder under the
    // root, whose resolved form has no separator at its end.
    const std::string current = platform::ResolveFullPath("");
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(platform::ResolveFullPath("."), current);
    const ResolveCase cases[] = {
        {"x", "\\x"},
        {"x\\.\\y", "\\x\\y"},
        {"x\\..\\y", "\\y"},
        {"x\\y\\..\\..\\z", "\\z"},
        {".\\x\\.\\.\\y\\..", "\\x"},
        // A trailing separator stays: it asks for a folder.
        {"x\\y\\", "\\x\\y\\"},
        {"x\\y\\.\\", "\\x\\y\\"},
    };
    // Each path is tried alone and behind the current folder, and both must agree: x\y\..\..\z
    // loses y to the first pair of dots and x to the second, which leaves \z. No such files need
    // to exist.
    for (const ResolveCase& c : cases) {
        EXPECT_EQ(platform::ResolveFullPath(c.relative), current + c.expectedBelowTheCurrentFolder)
            << c.relative;
        EXPECT_EQ(platform::ResolveFullPath(current + "\\" + c.relative),
                  current + c.expectedBelowTheCurrentFolder)
            << c.relative;
    }
}

TEST(ResolveFullPath, NeverClimbsAboveTheRootAndRefusesWhatIsTooLong) {
    // 64 steps up are meant to exceed the depth of the current folder, so the last ones are taken
    // at the root and must have no effect.
    std::string climb = platform::ResolveFullPath("");
    for (int level = 0; level < 64; ++level) {
        climb += "\\..";
    }
    const std::string root = platform::ResolveFullPath(climb);
    ASSERT_FALSE(root.empty());
    // Only the root keeps its separator without being asked, so x is added to it below with none
    // between.
    EXPECT_EQ(root.back(), '\\') << root;
    EXPECT_EQ(platform::ResolveFullPath(climb + "\\x"), root + "x");

    // Longer than any system's longest path: 4,095 bytes on Linux, 32,767 characters on
    // Windows.
    EXPECT_EQ(platform::ResolveFullPath(std::string(40000, 'a')), "");
    // The longest path that the system takes resolves; one more character does not.
    const std::size_t longest = testplatform::LongestPath();
    // Keeps the subtraction below from wrapping around, as both sizes are unsigned.
    ASSERT_GT(longest, root.size());
    // Filled up with a single name, so that the total is exactly the longest path; the resolved
    // text must come back unchanged, and one more character must give an empty result, not a
    // shortened path.
    const std::string atTheLimit = root + std::string(longest - root.size(), 'a');
    EXPECT_EQ(platform::ResolveFullPath(atTheLimit), atTheLimit);
    EXPECT_EQ(platform::ResolveFullPath(atTheLimit + "a"), "");
}

}  // namespace
