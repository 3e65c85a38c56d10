#pragma once

#include <filesystem>
#include <string>

// Returns the whole content of a file, read as raw bytes; empty when it cannot be read.
std::string ReadBytes(const std::filesystem::path& file);

// Writes content to a file as raw bytes, replacing what it held.
void WriteBytes(const std::filesystem::path& file, const std::string& content);
