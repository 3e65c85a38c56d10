#pragma once

#include <string>

// Returns the index, counted from 0, of the last backslash in text, or std::string::npos
// when text is empty or holds no backslash.
std::string::size_type FindLastBackslash(const std::string& text);
