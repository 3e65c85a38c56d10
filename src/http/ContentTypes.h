#pragma once

#include <map>
#include <string>

// Returns the media type for a file extension (written without its dot), or
// "application/octet-stream" when the table has no row for it. The match is exact:
// same length, same bytes, case-sensitive. Fills the table first if it is not filled yet.
// Safe from any number of threads at once, the first lookups included. Throws
// std::bad_alloc when memory runs out.
std::string ContentTypeFor(const std::string& extension);

// Fills the table of content types on its first call; every later call does nothing.
// A call that arrives while another thread fills the table waits until all rows are in.
// Throws std::bad_alloc when memory runs out; the next call then fills the table again.
void InitContentTypes();

// Returns the table, from extension to media type, for reading only: empty until the first
// call of InitContentTypes (or ContentTypeFor) has returned, and complete from then on.
const std::map<std::string, std::string>& ContentTypes();
