/*
 * Builds error texts as whole blocks, and for files only the header text, which RecountFileReply
 * builds again when fewer bytes were read than announced.
 */
#include "http/ReplyBlock.h"

#include <cstdlib>
#include <cstring>

#include "platform/Platform.h"

namespace {

constexpr std::size_t kIntegerTextSize = 50;
constexpr int kDecimal = 10;

}  // namespace

const char* const kServerErrorText = "500 Server Error";
const char* const kNotFoundText = "404 Not Found";

void BuildTextReply(const char* text, char*& reply, std::int32_t& replyLength) {
    std::size_t textLength = std::strlen(text);
    // The extra byte stays zero from calloc and counts in the length: the 13 characters of "404
    // Not Found" give a replyLength of 14.
    auto* block = static_cast<char*>(std::calloc(textLength + 1, 1));
    if (block == nullptr) {
        reply = nullptr;
        replyLength = 0;
        return;
    }
    std::memcpy(block, text, textLength);
    reply = block;
    replyLength = static_cast<std::int32_t>(textLength + 1);
}

std::string IntToString(std::int32_t value) {
    char buffer[kIntegerTextSize] = {};
    // Fifty characters hold any 32-bit value, so the conversion cannot fail.
    static_cast<void>(_itoa_s(value, buffer, sizeof buffer, kDecimal));
    return std::string(buffer);
}

std::string FileReplyHeader(const std::string& contentType, std::int32_t size) {
    return "HTTP/1.0 200 OK\nContent-Type: " + contentType +
           "\nContent-Length: " + IntToString(size) + "\n\n";
}

// contentType must be the one in the old header, since a longer one could push the bytes past the
// block's end.
std::int32_t RecountFileReply(char* block, std::size_t headerLength, const std::string& contentType,
                              std::int32_t bytesRead) {
    // Fewer bytes never need more digits, so the new header is no longer than the old one.
    std::string header = FileReplyHeader(contentType, bytesRead);
    // Source and target may overlap, hence memmove. With 1000 bytes announced and 50 read, the
    // bytes move 2 places towards the start.
    std::memmove(block + header.size(), block + headerLength, static_cast<std::size_t>(bytesRead));
    std::memcpy(block, header.data(), header.size());
    return static_cast<std::int32_t>(header.size()) + bytesRead;
}
