// What the platform says stands at a path that should be a folder: the check behind the
// line that tells the operator that the web root is missing or is not a folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/Platform.h"
#include "support/FileBytes.h"
#include "support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using platform::FolderState;

TEST(LookAtFolder, TellsAFolderFromNothingAndFromWhatIsNotAFolder) {
    TemporaryFolder folder;
    const fs::path root = folder.Path();
    fs::create_directory(root / "folder");
    WriteBytes(root / "file.html", "page");
    struct Case {
        const char* name;
        FolderState state;
    };
    const Case cases[] = {
        {"folder", FolderState::kFolder},
        {"missing", FolderState::kMissing},
        {"file.html", FolderState::kNotAFolder},
        {"missing/webroot", FolderState::kMissing},
        {"file.html/webroot", FolderState::kMissing},
        {"folder/missing", FolderState::kMissing},
    };
    for (const Case& c : cases) {
        const std::string path = platform::ToNativePath(folder.ServerFolder() + c.name);
        EXPECT_EQ(platform::LookAtFolder(path), c.state) << c.name;
    }
}

TEST(LookAtFolder, ALinkIsWhatItLeadsTo) {
    TemporaryFolder folder;
    const fs::path root = folder.Path();
    fs::create_directory(root / "folder");
    std::error_code error;
    fs::create_directory_symlink(root / "folder", root / "to-folder", error);
    if (error) {
        GTEST_SKIP() << "no link can be made here (" << error.message() << ")";
    }
    EXPECT_EQ(platform::LookAtFolder(platform::ToNativePath(folder.ServerFolder() + "to-folder")),
              FolderState::kFolder);
    // An entry all the same, though it leads nowhere: not a folder, and not missing.
    fs::create_symlink(root / "missing", root / "to-nothing", error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(platform::LookAtFolder(platform::ToNativePath(folder.ServerFolder() + "to-nothing")),
              FolderState::kNotAFolder);
}

}  // namespace
