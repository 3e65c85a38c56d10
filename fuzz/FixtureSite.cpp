/*
 * Builds a small tree of files and symbolic links on disk and returns a record of where it lies
 * and which bodies it may serve. BuildFixtureSite takes a fresh folder, writes the canary and
 * servable files, and adds the links last. A step that reports an error ends the process through
 * Fail, so callers have no error result to test.
 */
#include "FixtureSite.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "cannot build the fixture site: %s\n", what.c_str());
    std::exit(1);
}

// Creates missing parent folders first; one that already exists is no error, so several files can
// share a folder.
void WriteFile(const fs::path& path, const std::string& bytes) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (error || !file.good()) {
        Fail(path.string());
    }
}

void Link(const fs::path& target, const fs::path& link, bool isFolder) {
    std::error_code error;
    if (isFolder) {
        fs::create_directory_symlink(target, link, error);
    } else {
        fs::create_symlink(target, link, error);
    }
    if (error) {
        Fail(link.string() + ": " + error.message());
    }
}

// Returns a new folder of its own under the system's temporary folder: several fuzzing
// processes may build their sites at once.
fs::path MakeTemporaryFolder() {
    std::random_device random;
    std::error_code error;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path folder =
            fs::temp_directory_path(error) / ("webserver-fuzz-" + std::to_string(random()));
        // create_directory returns false without an error when the name is already taken, so the
        // loop draws another number instead of sharing that folder.
        if (!error && fs::create_directory(folder, error)) {
            return folder;
        }
    }
    Fail("no new temporary folder");
}

}  // namespace

FixtureSite BuildFixtureSite() {
    FixtureSite fixture;
    fixture.folder = MakeTemporaryFolder();
    fixture.site = fixture.folder / "site";
    fs::path webRoot = fixture.site / "webroot";
    fs::path outside = fixture.site / "outside";

    const std::string canary(64, kCanaryByte);
    for (const fs::path& path :
         {fixture.folder / "canary.txt", fixture.site / "canary.txt",
          fixture.site / "webrootx" / "canary.txt", outside / "canary.txt"}) {
        WriteFile(path, canary);
    }

    const std::pair<fs::path, std::string> servable[] = {
        {webRoot / "index.html", "<html><body>index</body></html>\n"},
        {webRoot / "empty.html", ""},
        {webRoot / "photo.old.gif", "GIF89a not really a picture"},
        {webRoot / "LICENSE", "license text without an extension"},
        {webRoot / "docs" / "readme.txt", "readme in docs\r\n"},
        {webRoot / "docs" / "page.htm", "<p>page in docs</p>"},
        {outside / "inner" / "inside.txt", "inside the folder behind the link"},
    };
    for (const auto& [path, bytes] : servable) {
        WriteFile(path, bytes);
        // The set holds contents, not paths: docs/page.htm and alias/page.htm count as one body,
        // and empty.html adds the empty string.
        fixture.servableBodies.insert(bytes);
    }
    // Making a link creates no parent folder, so webroot must already exist from the writes above.
    Link(outside / "inner", webRoot / "up", true);
    Link(webRoot / "docs", webRoot / "alias", true);
    Link(webRoot / "index.html", webRoot / "self.txt", false);

    fixture.webRootText = webRoot.string();
    // For example, /tmp/a/site/webroot becomes \tmp\a\site\webroot.
    std::replace(fixture.webRootText.begin(), fixture.webRootText.end(), '/', '\\');
    return fixture;
}
