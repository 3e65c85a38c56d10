#include "support/TestPlatform.h"

#include <sys/stat.h>

namespace testplatform {

bool MakeNamedPipe(const std::filesystem::path& path) {
    return mkfifo(path.c_str(), S_IRUSR | S_IWUSR) == 0;
}

}  // namespace testplatform
