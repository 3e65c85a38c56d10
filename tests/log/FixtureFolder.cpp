/*
 * Gives a test a folder of its own and helpers to check what is written there. The constructor
 * makes the folder under a fresh name and the destructor removes it. TextLineEnd uses such a
 * folder to learn the system's line end by writing one and reading its bytes back.
 */
#include "FixtureFolder.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The random number and the clock reading keep processes that run at once apart; the counter does
// so for folders made within one process.
std::string UniqueName() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    std::ostringstream name;
    name << "log_test_" << std::hex << random() << "_"
         << std::chrono::steady_clock::now().time_since_epoch().count() << "_" << counter++;
    return name.str();
}

}  // namespace

FixtureFolder::FixtureFolder() : path(fs::temp_directory_path() / UniqueName()) {
    fs::create_directories(path);
}

FixtureFolder::~FixtureFolder() {
    // With an error code a failed removal is not thrown, which would end the program when it left
    // a destructor.
    std::error_code ignored;
    static_cast<void>(fs::remove_all(path, ignored));
}

std::string FixtureFolder::ServerForm() const {
    std::string text = path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text + "\\";
}

std::vector<std::string> FixtureFolder::EntryNames() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string TextLineEnd() {
    FixtureFolder folder;
    const fs::path file = folder.Path() / "line-end.txt";
    {
        // The inner block closes the stream, so the line end has reached the file before it is
        // read.
        std::ofstream stream(file, std::ios::out);
        stream << "\n";
    }
    return ReadBytes(file);
}

std::int64_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    fields.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&fields));
}

bool IsTimestamp(const std::string& text, char separator) {
    const std::string form = std::string("dddd-dd-dd dd") + separator + "dd" + separator + "dd";
    if (text.size() != form.size()) {
        return false;
    }
    for (std::size_t index = 0; index < form.size(); ++index) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[index])) != 0;
        if (form[index] == 'd' ? !digit : text[index] != form[index]) {
            return false;
        }
    }
    return true;
}
