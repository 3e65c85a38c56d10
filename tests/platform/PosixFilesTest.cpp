// What only POSIX has of the files that the platform layer makes: their permissions.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
