#include "http/RequestEnd.h"

#include <cctype>
#include <cstddef>
#include <string_view>

namespace {

// Whether text starts with prefix, letters compared without case.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        auto left = static_cast<unsigned char>(text[i]);
        auto right = static_cast<unsigned char>(prefix[i]);
        if (std::tolower(left) != std::tolower(right)) {
            return false;
        }
    }
    return true;
}

// Whether a header line of head names a body: Content-Length or Transfer-Encoding.
bool NamesABody(std::string_view head) {
    std::size_t lineStart = head.find("\r\n");
    while (lineStart != std::string_view::npos) {
        auto line = head.substr(lineStart + 2);
        if (StartsWithIgnoringCase(line, "content-length:") ||
            StartsWithIgnoringCase(line, "transfer-encoding:")) {
            return true;
        }
        lineStart = head.find("\r\n", lineStart + 2);
    }
    return false;
}

}  // namespace

bool IsWholeRequestWithoutBody(const char* data, std::int32_t length) {
    if (data == nullptr || length <= 0) {
        return false;
    }
    std::string_view bytes(data, static_cast<std::size_t>(length));
    constexpr std::string_view kHeadEnd = "\r\n\r\n";
    // The first empty line must be the last bytes: anything after it is more to come.
    auto headEnd = bytes.find(kHeadEnd);
    if (headEnd == std::string_view::npos || headEnd + kHeadEnd.size() != bytes.size()) {
        return false;
    }
    if (bytes.substr(0, 4) != "GET " && bytes.substr(0, 5) != "HEAD ") {
        return false;
    }
    return !NamesABody(bytes);
}
