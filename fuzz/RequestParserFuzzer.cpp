// Feeds arbitrary chunks of up to 4096 bytes, as a worker hands them over, to the request
// parser, and checks what it makes of them against the request line read here by a plain
// walk over the bytes, and against what it makes of the chunk's first bytes that hold the
// whole request line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "RunsOutside.h"
#include "http/HTTPRequest.h"
#include "http/NormalizePath.h"

namespace {

constexpr std::size_t kLargestChunk = 4096;

bool IsLineEnd(char character) {
    return character == '\r' || character == '\n';
}

// Returns the words of the first line of text that holds anything but line ends: the runs
// of bytes between blanks. Returns no word when there is no such line.
std::vector<std::string> FirstLineWords(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size() && IsLineEnd(text[start])) {
        ++start;
    }
    std::size_t end = start;
    while (end < text.size() && !IsLineEnd(text[end])) {
        ++end;
    }
    return RunsOutside(text.substr(start, end - start), " ");
}

bool HoldsLineEndOrZero(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

void CheckEmpty(const HTTPRequest& request) {
    Check(request.method.empty() && request.path.empty() && request.version.empty() &&
              request.headers.empty(),
          "a refused request leaves every field empty");
}

void CheckHeaders(const HTTPRequest& request, const std::string& text) {
    for (const auto& [name, value] : request.headers) {
        Check(!HoldsLineEndOrZero(name) && !HoldsLineEndOrZero(value),
              "a header name or value holds no line end and no zero byte");
        Check(name.find(": ") == std::string::npos, "a header name holds no \": \"");
        Check(text.find(name + ": " + value) != std::string::npos,
              "each header stands in the text as name, \": \" and value");
    }
}

// A worker answers the first bytes of a request once they hold its whole request line: those
// bytes must parse as the whole chunk does, whatever followed them.
void CheckFirstBytesDecide(const char* bytes, std::size_t size, const HTTPRequest& whole,
                           bool wholeParsed) {
    std::size_t length = 1;
    while (length <= size && !HoldsWholeRequestLine(bytes, static_cast<std::int32_t>(length))) {
        ++length;
    }
    if (length > size) {
        return;
    }
    HTTPRequest first(bytes, static_cast<std::int32_t>(length));
    Check(first.Parse() == wholeParsed, "the first bytes are accepted as the whole chunk is");
    Check(first.path == whole.path && first.version == whole.version,
          "the first bytes give the path and version that the whole chunk gives");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kLargestChunk) {
        return 0;
    }
    const char* bytes = reinterpret_cast<const char*>(data);
    HTTPRequest request(bytes, static_cast<std::int32_t>(size));
    bool parsed = request.Parse();

    std::string text(bytes, std::find(bytes, bytes + size, '\0'));
    std::vector<std::string> words = FirstLineWords(text);
    bool wellFormed = words.size() == 3 && words[0] == "GET";
    Check(parsed == wellFormed, "Parse accepts exactly a first line of three words, GET first");
    CheckFirstBytesDecide(bytes, size, request, parsed);
    if (!parsed) {
        CheckEmpty(request);
        return 0;
    }
    Check(request.method == "GET", "the method is GET");
    Check(request.path == NormalizePath(words[1]), "the path is the normalised second word");
    Check(request.version == words[2], "the version is the third word as sent");
    CheckHeaders(request, text);

    // Each call starts afresh from the unchanged copy, whatever the user did in between.
    std::string path = request.path;
    std::string version = request.version;
    auto headers = request.headers;
    request.path = "\\changed";
    request.headers["changed"] = "by the user";
    Check(request.Parse(), "a second Parse accepts the request again");
    Check(request.path == path && request.version == version && request.headers == headers,
          "a second Parse gives the same fields");
    return 0;
}
