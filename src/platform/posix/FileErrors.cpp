/*
 * Sorts the errno value of a failed open into resource shortage or anything else.
 */
#include "platform/posix/FileErrors.h"

#include <cerrno>

namespace platform {

OpenResult OpenResultOfError(int error) {
    switch (error) {
        case EMFILE:
        case ENFILE:
        case ENOMEM:
            return OpenResult::kOutOfResources;
        // Even 0 lands here, never as kOpened.
        default:
            return OpenResult::kUnavailable;
    }
}

}  // namespace platform
