#pragma once

#include <filesystem>
#include <string>

// Returns the whole content of a file, read as raw bytes; empty when it cannot be read.
std::string ReadBytes(const std::filesystem::path& file);

// Writes content to a file as raw bytes, replacing what it held, and makes the folders that
// lead to it. Fails the running test when the file cannot be written.
void WriteBytes(const std::filesystem::path& file, const std::string& content);

// Returns the bytes that a "\n" written to a file in text mode becomes on this system.
std::string TextLineEnd();
