/*
 * Moves whole files to and from strings in binary mode, so that no line end changes on the way.
 * TextLineEnd writes in text mode instead and reads the raw bytes back.
 */
#include "support/FileBytes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/TemporaryFolder.h"

std::string ReadBytes(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::in | std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::filesystem::path& file, const std::string& content) {
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path());
    }
    std::ofstream stream(file, std::ios::out | std::ios::binary | std::ios::trunc);
    stream.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so a write error that shows only then still reaches the check
    // below.
    stream.close();
    EXPECT_FALSE(stream.fail()) << "could not write " << file;
}

std::string TextLineEnd() {
    TemporaryFolder folder;
    const std::filesystem::path file = folder.Path() / "line-end.txt";
    {
        // The stream must close before ReadBytes runs, or the newline may still be in its buffer.
        std::ofstream stream(file, std::ios::out);
        stream << "\n";
    }
    return ReadBytes(file);
}
