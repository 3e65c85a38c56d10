#pragma once

#include <string>

// True when text is a 19-character timestamp "YYYY-MM-DD HH?MM?SS" with separator in
// place of "?".
bool IsTimestamp(const std::string& text, char separator);
