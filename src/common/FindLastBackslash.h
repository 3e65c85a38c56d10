#pragma once

#include <string>

// Returns the index, counted from 0, of the last backslash character in text, or
// std::string::npos when text is empty or holds none. text is UTF-8, as every path of the
// server is.
std::string::size_type FindLastBackslash(const std::string& text);
