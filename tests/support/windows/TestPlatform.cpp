#include "support/TestPlatform.h"

namespace testplatform {

// Windows has no named pipes among the files of a folder.
bool MakeNamedPipe(const std::filesystem::path& /*path*/) {
    return false;
}

}  // namespace testplatform
