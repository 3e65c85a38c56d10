#pragma once

#include <array>
#include <string>
#include <vector>

// Returns the maximal runs of bytes of text that are not in delimiters, one byte at a time.
inline std::vector<std::string> RunsOutside(const std::string& text,
                                            const std::string& delimiters) {
    std::array<bool, 256> isDelimiter{};
    for (char delimiter : delimiters) {
        isDelimiter[static_cast<unsigned char>(delimiter)] = true;
    }
    std::vector<std::string> runs;
    std::string run;
    for (char character : text) {
        if (!isDelimiter[static_cast<unsigned char>(character)]) {
            run += character;
        } else if (!run.empty()) {
            runs.push_back(run);
            run.clear();
        }
    }
    if (!run.empty()) {
        runs.push_back(run);
    }
    return runs;
}
