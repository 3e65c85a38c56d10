/*
 * Sorts the error code of a failed open by a fixed list of shortages, keeping no state.
 */
#include "platform/windows/FileErrors.h"

namespace platform {

OpenResult OpenResultOfError(DWORD error) {
    switch (error) {
        case ERROR_TOO_MANY_OPEN_FILES:
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NO_SYSTEM_RESOURCES:
        case ERROR_NONPAGED_SYSTEM_RESOURCES:
        case ERROR_PAGED_SYSTEM_RESOURCES:
        case ERROR_WORKING_SET_QUOTA:
        case ERROR_PAGEFILE_QUOTA:
        case ERROR_COMMITMENT_LIMIT:
        case ERROR_NOT_ENOUGH_QUOTA:
            return OpenResult::kOutOfResources;
        // Codes outside the list land here, so ERROR_FILE_NOT_FOUND and ERROR_ACCESS_DENIED both
        // give kUnavailable.
        default:
            return OpenResult::kUnavailable;
    }
}

}  // namespace platform
