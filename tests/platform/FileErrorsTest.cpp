// What the Windows build makes of the system's error codes when a file fails to open: the
// system cannot be driven out of handles here, so the codes are given to it directly.
#include "platform/windows/FileErrors.h"

#include <gtest/gtest.h>

namespace {

struct ErrorCase {
    DWORD error;
    platform::OpenResult result;
};

TEST(FileErrors, AShortageOfHandlesOrMemoryIsNoMissingFile) {
    const ErrorCase cases[] = {
        // The file may well be there: the server answers 500, not 404.
        {ERROR_TOO_MANY_OPEN_FILES, platform::OpenResult::kOutOfResources},
        {ERROR_NOT_ENOUGH_MEMORY, platform::OpenResult::kOutOfResources},
        {ERROR_OUTOFMEMORY, platform::OpenResult::kOutOfResources},
        {ERROR_NO_SYSTEM_RESOURCES, platform::OpenResult::kOutOfResources},
        {ERROR_NONPAGED_SYSTEM_RESOURCES, platform::OpenResult::kOutOfResources},
        {ERROR_PAGED_SYSTEM_RESOURCES, platform::OpenResult::kOutOfResources},
        {ERROR_WORKING_SET_QUOTA, platform::OpenResult::kOutOfResources},
        {ERROR_PAGEFILE_QUOTA, platform::OpenResult::kOutOfResources},
        {ERROR_NOT_ENOUGH_QUOTA, platform::OpenResult::kOutOfResources},
        {ERROR_COMMITMENT_LIMIT, platform::OpenResult::kOutOfResources},
        // Nothing there to serve.
        {ERROR_FILE_NOT_FOUND, platform::OpenResult::kUnavailable},
        {ERROR_PATH_NOT_FOUND, platform::OpenResult::kUnavailable},
        {ERROR_ACCESS_DENIED, platform::OpenResult::kUnavailable},
        {ERROR_SHARING_VIOLATION, platform::OpenResult::kUnavailable},
        {ERROR_INVALID_NAME, platform::OpenResult::kUnavailable},
    };
    for (const ErrorCase& c : cases) {
        EXPECT_EQ(platform::OpenResultOfError(c.error), c.result) << c.error;
    }
}

}  // namespace
