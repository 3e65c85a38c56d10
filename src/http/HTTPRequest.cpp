/*
 * Turns one received chunk into a parsed GET request. The constructor copies the bytes, and Parse
 * cuts that copy into lines and words to fill the public fields. HoldsWholeRequestLine scans the
 * received bytes without copying them; it must stop at the same line ends and zero byte as Parse,
 * or a request could be parsed from half a line.
 */
#include "http/HTTPRequest.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "http/NormalizePath.h"
#include "http/Tokenize.h"

namespace {

const char* const kLineDelimiters = "\r\n";
const char* const kWordDelimiters = " ";
constexpr char kHeaderSeparator[] = ": ";
constexpr std::size_t kHeaderSeparatorLength = sizeof kHeaderSeparator - 1;
const char* const kServedMethod = "GET";
constexpr std::size_t kRequestLineWords = 3;

}  // namespace

bool HoldsWholeRequestLine(const char* data, std::int32_t length) noexcept {
    if (data == nullptr) {
        return false;
    }
    bool lineBegun = false;
    for (std::int32_t index = 0; index < length; ++index) {
        const char byte = data[index];
        // Tested before strchr, which would match a zero byte with the delimiters' own terminator
        // and take it for a line end.
        if (byte == '\0') {
            return true;
        }
        const bool lineEnd = std::strchr(kLineDelimiters, byte) != nullptr;
        if (lineEnd && lineBegun) {
            return true;
        }
        lineBegun = lineBegun || !lineEnd;
    }
    return false;
}

HTTPRequest::HTTPRequest(const char* data, std::int32_t length) {
    if (data == nullptr || length <= 0) {
        return;
    }
    raw = std::make_unique<char[]>(static_cast<std::size_t>(length));
    std::memcpy(raw.get(), data, static_cast<std::size_t>(length));
    rawLength = length;
}

HTTPRequest::~HTTPRequest() = default;

void HTTPRequest::Clear() {
    method.clear();
    path.clear();
    version.clear();
    headers.clear();
}

bool HTTPRequest::Parse() {
    Clear();
    const char* begin = raw.get();
    const char* end = begin + rawLength;
    // When no bytes were copied, raw is null and rawLength 0: the range is empty, and so is text.
    std::string text(begin, std::find(begin, end, '\0'));

    std::vector<std::string> lines;
    Tokenize(text, kLineDelimiters, lines);
    if (lines.empty()) {
        return false;
    }
    std::vector<std::string> words;
    Tokenize(lines.front(), kWordDelimiters, words);
    if (words.size() != kRequestLineWords || words[0] != kServedMethod) {
        return false;
    }
    method = words[0];
    path = NormalizePath(words[1]);
    version = words[2];

    for (std::size_t index = 1; index < lines.size(); ++index) {
        const std::string& line = lines[index];
        std::string::size_type separator = line.find(kHeaderSeparator);
        if (separator == std::string::npos) {
            continue;
        }
        // The first separator splits the line: in "Host: a: b" it is at 4, so the value "a: b"
        // starts at 6. A repeated name keeps its last value.
        headers[line.substr(0, separator)] = line.substr(separator + kHeaderSeparatorLength);
    }
    return true;
}
