// What only POSIX has of the files that the platform layer makes, and of the paths that it
// looks at: the permissions of a file that it makes, and the paths that the system does not
// take.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/Platform.h"
#include "support/TemporaryFolder.h"

namespace {

TEST(PosixFiles, AFileThatAnAppendMakesMayBeReadAndWrittenByAllThatTheMaskAllows) {
    TemporaryFolder folder;
    const std::string path = platform::ToNativePath(folder.ServerFolder() + "log.txt");
    struct Case {
        mode_t mask;
        mode_t mode;
    };
    // The mask of most systems, and one that takes nothing away.
    const Case cases[] = {{022, 0644}, {0, 0666}};
    for (const Case& c : cases) {
        static_cast<void>(std::remove(path.c_str()));
        const mode_t maskBefore = umask(c.mask);
        const bool appended = platform::AppendText(path, "line\n");
        static_cast<void>(umask(maskBefore));
        ASSERT_TRUE(appended) << c.mask;
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, c.mode) << "with the mask " << c.mask;
    }
}

TEST(PosixFiles, APathThatTheSystemDoesNotTakeIsNeitherAFolderNorMissing) {
    TemporaryFolder folder;
    const std::string loop = platform::ToNativePath(folder.ServerFolder() + "loop");
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        // Longer than the 255 bytes that a name in a folder may have.
        {"a name too long", platform::ToNativePath(folder.ServerFolder() + std::string(300, 'n'))},
        {"a link that leads to itself", loop},
        {"a folder on the way that is a link to itself", loop + "/webroot"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::LookAtFolder(c.path), platform::FolderState::kUnknown) << c.name;
    }
}

}  // namespace
