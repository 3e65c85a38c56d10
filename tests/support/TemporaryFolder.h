#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A fresh, empty folder of its own under the system's temporary folder, removed with all it
// holds when the object goes. Throws std::runtime_error when no such folder can be made.
class TemporaryFolder {
  public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& Path() const { return path; }

    // Returns the folder in the server's form, ending in "\": the form in which the log
    // takes its folder.
    std::string ServerFolder() const;

    // Returns the names of the entries in the folder, sorted.
    std::vector<std::string> EntryNames() const;

  private:
    std::filesystem::path path;
};

// Returns the text of path in the server's form, in UTF-8 with "\" between its folders.
std::string ServerForm(const std::filesystem::path& path);
