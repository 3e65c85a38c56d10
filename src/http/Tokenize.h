#pragma once

#include <string>
#include <vector>

// Splits text into the maximal runs of characters that are not in delimiters, in the order
// in which they stand. delimiters is a set of characters, compared by byte value; their
// order and any repetition make no difference. pieces is emptied first; no piece is empty,
// so a text that is empty or made only of delimiters gives no piece. Throws std::bad_alloc
// when memory runs out.
void Tokenize(const std::string& text, const std::string& delimiters,
              std::vector<std::string>& pieces);
