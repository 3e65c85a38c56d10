// Feeds arbitrary chunks of up to 4096 bytes to the whole reply builder, both as they are
// and as the path of a request line, serving from a fixture site that is built at start,
// and checks every reply: it is one of the three forms, its Content-Length counts exactly
// the bytes after the blank line, its body is a file reachable from the web root, and it
// never holds a byte of the canary files around the web root. The same request served from
// the web root named relatively must give the same reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "FixtureSite.h"
#include "FuzzCheck.h"
#include "http/ContentTypes.h"
#include "http/HTTPRequest.h"
#include "http/Responder.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLargestChunk = 4096;
const std::string kNotFoundReply("404 Not Found", 14);
const std::string kServerErrorReply("500 Server Error", 17);
const std::string kStatusAndTypeName = "HTTP/1.0 200 OK\nContent-Type: ";
const std::string kLengthName = "\nContent-Length: ";

FixtureSite* fixture = nullptr;
// The same web root, named relative to the current folder.
std::string relativeWebRoot;

void RemoveFixtureSite() {
    std::error_code ignored;
    fs::remove_all(fixture->folder, ignored);
}

std::string Serve(const char* bytes, std::size_t size, const std::string& webRoot) {
    HTTPRequest request(bytes, static_cast<std::int32_t>(size));
    char* reply = nullptr;
    std::int32_t replyLength = -1;
    BuildResponse(request, webRoot, reply, replyLength);
    Check(reply != nullptr && replyLength > 0, "every reply has a block to send");
    std::string text(reply, static_cast<std::size_t>(replyLength));
    std::free(reply);
    return text;
}

bool IsKnownContentType(const std::string& type) {
    if (type == "application/octet-stream") {
        return true;
    }
    for (const auto& row : ContentTypes()) {
        if (row.second == type) {
            return true;
        }
    }
    return false;
}

bool IsDecimal(const std::string& digits) {
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) {
        return false;
    }
    return digits.find_first_not_of("0123456789") == std::string::npos;
}

// Checks a reply that is neither error text: the status line, the two header lines, the
// blank line and a body that the header counts exactly.
void CheckFileReply(const std::string& reply) {
    Check(reply.compare(0, kStatusAndTypeName.size(), kStatusAndTypeName) == 0,
          "a reply that is no error text begins with the status line and Content-Type");
    std::size_t typeEnd = reply.find('\n', kStatusAndTypeName.size());
    Check(typeEnd != std::string::npos, "the Content-Type line ends");
    std::string type = reply.substr(kStatusAndTypeName.size(), typeEnd - kStatusAndTypeName.size());
    Check(IsKnownContentType(type), "the Content-Type is one of the table's or the default");
    Check(reply.compare(typeEnd, kLengthName.size(), kLengthName) == 0,
          "the Content-Length line follows");
    std::size_t digitsStart = typeEnd + kLengthName.size();
    std::size_t headerEnd = reply.find("\n\n", digitsStart);
    Check(headerEnd != std::string::npos, "a blank line ends the header");
    std::string digits = reply.substr(digitsStart, headerEnd - digitsStart);
    Check(IsDecimal(digits), "the Content-Length is plain decimal digits");
    std::string body = reply.substr(headerEnd + 2);
    Check(std::to_string(body.size()) == digits,
          "the Content-Length equals the bytes after the blank line");
    Check(fixture->servableBodies.count(body) == 1, "the body is a file reachable from the root");
}

// Serves one chunk from the web root named both ways and checks the reply.
void CheckChunk(const std::string& chunk) {
    std::string reply = Serve(chunk.data(), chunk.size(), fixture->webRootText);
    Check(reply.find(kCanaryByte) == std::string::npos, "no reply holds a canary byte");
    Check(Serve(chunk.data(), chunk.size(), relativeWebRoot) == reply,
          "the web root named relatively gives the same reply");

    HTTPRequest request(chunk.data(), static_cast<std::int32_t>(chunk.size()));
    if (!request.Parse()) {
        Check(reply == kServerErrorReply, "a refused request gets the server-error text");
        return;
    }
    if (reply != kNotFoundReply) {
        CheckFileReply(reply);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fixture = new FixtureSite(BuildFixtureSite());
    std::atexit(RemoveFixtureSite);
    std::error_code error;
    fs::path relative = fs::relative(fixture->site / "webroot", fs::current_path(error), error);
    Check(!error && !relative.empty(), "the web root can be named from the current folder");
    relativeWebRoot = relative.string();
    for (char& character : relativeWebRoot) {
        character = character == '/' ? '\\' : character;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kLargestChunk) {
        return 0;
    }
    std::string input(reinterpret_cast<const char*>(data), size);
    CheckChunk(input);
    // The same bytes as the path of a request line too, so that the fuzzer spends its
    // mutations on paths rather than on finding the request line's form.
    std::string request = "GET " + input + " HTTP/1.0\r\n\r\n";
    if (request.size() <= kLargestChunk) {
        CheckChunk(request);
    }
    return 0;
}
