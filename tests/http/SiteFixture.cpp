/*
 * Runs requests through the responder in memory, with no socket: the text becomes a request, the
 * reply block is copied into a string and freed, and tests compare that string with expected
 * replies built here.
 */
#include "SiteFixture.h"

#include <cstdlib>

#include "http/HTTPRequest.h"
#include "http/Responder.h"

namespace fs = std::filesystem;

// The counts take in the zero byte after the text: 13 + 1 here and 16 + 1 below.
const std::string kNotFoundReply("404 Not Found", 14);
const std::string kServerErrorReply("500 Server Error", 17);

void SiteFixture::SetUp() {
    fs::create_directories(webRoot);
}

std::string SiteFixture::Serve(const std::string& requestText) const {
    return ServeFrom(webRootText, requestText);
}

std::string ServeFrom(const std::string& webRoot, const std::string& requestText) {
    HTTPRequest request(requestText.data(), static_cast<std::int32_t>(requestText.size()));
    char* reply = nullptr;
    std::int32_t replyLength = -1;
    BuildResponse(request, webRoot, reply, replyLength);
    if (reply == nullptr) {
        // The ASSERT_ macros need a function that returns void, so the failure is recorded and an
        // empty reply returned.
        ADD_FAILURE() << "no reply block for " << requestText;
        return std::string();
    }
    std::string bytes(reply, static_cast<std::size_t>(replyLength));
    std::free(reply);
    return bytes;
}

std::string GetRequest(const std::string& path) {
    return "GET " + path + " HTTP/1.0\r\n\r\n";
}

std::string FileReply(const std::string& contentType, const std::string& body) {
    return "HTTP/1.0 200 OK\nContent-Type: " + contentType +
           "\nContent-Length: " + std::to_string(body.size()) + "\n\n" + body;
}
