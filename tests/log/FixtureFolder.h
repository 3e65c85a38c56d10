#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/FileBytes.h"

// A fresh, empty folder under the system's temporary folder, removed with all it holds
// when the object goes.
class FixtureFolder {
  public:
    FixtureFolder();
    ~FixtureFolder();
    FixtureFolder(const FixtureFolder&) = delete;
    FixtureFolder& operator=(const FixtureFolder&) = delete;

    const std::filesystem::path& Path() const { return path; }

    // The folder in the server's form: "\" between folders and a "\" at the end.
    std::string ServerForm() const;

    // The names of the entries in the folder, sorted.
    std::vector<std::string> EntryNames() const;

  private:
    std::filesystem::path path;
};

// Returns the bytes that a "\n" written to a file in text mode becomes on this system.
std::string TextLineEnd();

// Returns the calendar time of a local date and time, in seconds since the epoch.
std::int64_t LocalTime(int year, int month, int day, int hour, int minute, int second);

// True when text is a 19-character timestamp "YYYY-MM-DD HH?MM?SS" with separator in
// place of "?".
bool IsTimestamp(const std::string& text, char separator);
