#include "support/FileBytes.h"

#include <fstream>
#include <iterator>

std::string ReadBytes(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::in | std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::filesystem::path& file, const std::string& content) {
    std::ofstream stream(file, std::ios::out | std::ios::binary | std::ios::trunc);
    stream << content;
}
