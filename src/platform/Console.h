// Standard output, written to without the C runtime's streams: implemented in Console.cpp
// of each system.
#pragma once

#include <cstddef>

namespace platform {

// Writes size bytes of text to standard output, all of them, waiting as long as standard
// output takes to take them; call it only from a thread that may wait that long. The text
// is UTF-8 that ends on a whole character. On POSIX it goes to descriptor 1 as it is,
// through short writes and interruptions, waiting for room when the descriptor does not
// block. On Windows, to a console, it goes as UTF-16 through the console's wide-character
// call, so that every character shows as it is whatever the console's code page (a byte
// that is not UTF-8 shows as U+FFFD); to anything else (a file, a pipe), as the bytes
// themselves with every "\n" as CR LF, as a stream in text mode writes them. Returns false
// when standard output is missing or refuses the text (closed, a pipe without reader, a
// failed write, or on Windows no memory for the conversion): what was not written is lost.
// Never throws.
bool WriteToStandardOutput(const char* text, std::size_t size);

}  // namespace platform
