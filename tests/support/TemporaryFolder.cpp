#include "support/TemporaryFolder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr int kAttempts = 100;

// A name that no other test process is likely to choose at the same moment: tests of
// several executables run at once and share the temporary folder.
std::string UniqueName() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    std::ostringstream name;
    name << "webserver_test_" << std::hex << random() << "_"
         << std::chrono::steady_clock::now().time_since_epoch().count() << "_" << counter++;
    return name.str();
}

}  // namespace

TemporaryFolder::TemporaryFolder() {
    const fs::path parent = fs::temp_directory_path();
    // A folder that already exists is someone else's: the next name is tried.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::error_code error;
        const fs::path candidate = parent / UniqueName();
        if (fs::create_directory(candidate, error)) {
            path = candidate;
            return;
        }
    }
    // Without its folder a test would write where it runs: it ends here instead.
    throw std::runtime_error("no temporary folder could be made in " + parent.string());
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    static_cast<void>(fs::remove_all(path, ignored));
}

std::string TemporaryFolder::ServerFolder() const {
    return ServerForm(path) + "\\";
}

std::vector<std::string> TemporaryFolder::EntryNames() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string ServerForm(const fs::path& path) {
    std::string text = path.u8string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}
