#include "http/Tokenize.h"

void Tokenize(const std::string& text, const std::string& delimiters,
              std::vector<std::string>& pieces) {
    pieces.clear();
    std::string::size_type start = text.find_first_not_of(delimiters);
    while (start != std::string::npos) {
        std::string::size_type end = text.find_first_of(delimiters, start);
        // An end of npos takes the piece up to the end of the text.
        pieces.push_back(text.substr(start, end - start));
        start = text.find_first_not_of(delimiters, end);
    }
}
