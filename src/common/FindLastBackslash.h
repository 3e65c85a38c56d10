#pragma once

#include <string>

// Returns the index, counted from 0, of the last backslash character in text, or
// std::string::npos when text is empty or holds none. A byte of the value of "\" that is
// the second half of a two-byte character of the system's code page is not a backslash.
std::string::size_type FindLastBackslash(const std::string& text);
