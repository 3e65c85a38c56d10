#pragma once

#include <cstdint>
#include <string>

// The two bare error texts; each is sent with one zero byte after it.
extern const char* const kServerErrorText;
extern const char* const kNotFoundText;

// Sets reply to a new zero-filled block, allocated with std::calloc (released with std::free), that
// holds text followed by one zero byte, and replyLength to its length. When the block cannot be
// allocated, sets reply to nullptr and replyLength to 0.
void BuildTextReply(const char* text, char*& reply, std::int32_t& replyLength);

// Returns value in decimal digits, with a "-" before a negative value.
std::string IntToString(std::int32_t value);

// Returns the header block of a file reply: the status line, the content type, the
// content length of size bytes and the empty line, each ended by "\n".
std::string FileReplyHeader(const std::string& contentType, std::int32_t size);

// Repairs a file reply whose file yielded fewer bytes than its header announced. block
// holds a header of headerLength bytes followed by the bytesRead bytes that were read.
// Writes the header for bytesRead bytes in its place and moves those bytes right behind
// it. Returns the new reply length.
std::int32_t RecountFileReply(char* block, std::size_t headerLength, const std::string& contentType,
                              std::int32_t bytesRead);
