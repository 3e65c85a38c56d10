// The two forms of the text that the Windows build writes to standard output: bytes for a
// file or a pipe, UTF-16 for a console.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Returns the size bytes of text with every "\n" as "\r\n", as a stream in text mode
// writes them. Throws std::bad_alloc when memory runs out.
std::string WithCarriageReturns(const char* text, std::size_t size);

// Returns the size bytes of UTF-8 text in UTF-16, for the console's wide-character call,
// with every "\n" as "\r\n" as in WithCarriageReturns. A byte that is not part of a valid
// UTF-8 character becomes U+FFFD; nothing else is changed. Throws std::bad_alloc when
// memory runs out.
std::wstring ConsoleWideText(const char* text, std::size_t size);

// Returns how many units of text, from start on, one call of the console may take: all
// that is left, or at most most units (2 or more), then one fewer when the last of them
// is the first half of a surrogate pair, so that no character is cut in two.
std::size_t ConsoleSlice(const std::wstring& text, std::size_t start, std::size_t most);

}  // namespace platform
