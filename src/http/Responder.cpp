#include "http/Responder.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "http/ContentTypes.h"
#include "http/ReplyBlock.h"
#include "http/WebRoot.h"
#include "platform/Platform.h"

namespace {

constexpr std::int64_t kLargestReply = std::numeric_limits<std::int32_t>::max();

// Returns the resolved form of fullPath when it names something inside webRoot, or an
// empty text when it does not, or when either path cannot be resolved.
std::string ResolveInside(const std::string& webRoot, const std::string& fullPath) {
    if (webRoot.empty()) {
        return std::string();
    }
    std::string resolvedRoot = platform::ResolveFullPath(webRoot);
    std::string resolvedPath = platform::ResolveFullPath(fullPath);
    if (resolvedRoot.empty() || resolvedPath.empty()) {
        return std::string();
    }
    // The separator belongs to the prefix, so that a sibling such as webrootx is outside.
    std::string prefix = resolvedRoot + "\\";
    if (resolvedPath.size() <= prefix.size() ||
        resolvedPath.compare(0, prefix.size(), prefix) != 0) {
        return std::string();
    }
    return resolvedPath;
}

// Builds the reply that carries the whole of an open file, in one block with its header.
void BuildFileReply(const platform::ReadOnlyFile& file, const std::string& contentType,
                    char*& reply, std::int32_t& replyLength) {
    std::int64_t size = file.Size();
    if (size < 0 || size > kLargestReply) {
        BuildTextReply(kServerErrorText, reply, replyLength);
        return;
    }
    auto fileSize = static_cast<std::int32_t>(size);
    std::string header = FileReplyHeader(contentType, fileSize);
    if (size > kLargestReply - static_cast<std::int64_t>(header.size())) {
        BuildTextReply(kServerErrorText, reply, replyLength);
        return;
    }
    std::size_t blockSize = header.size() + static_cast<std::size_t>(fileSize);
    // Every byte of the block that is sent is written below: the header, then the bytes
    // read, and a short read shrinks the reply to them. So the block needs no zero fill.
    auto* block = static_cast<char*>(std::malloc(blockSize));
    if (block == nullptr) {
        BuildTextReply(kServerErrorText, reply, replyLength);
        return;
    }
    std::memcpy(block, header.data(), header.size());
    std::int64_t bytesRead = file.ReadFromStart(block + header.size(), size);
    reply = block;
    if (bytesRead >= size) {
        replyLength = static_cast<std::int32_t>(blockSize);
        return;
    }
    // Rare: the file shrank or a read failed after it was measured.
    auto bytesKept = static_cast<std::int32_t>(bytesRead < 0 ? 0 : bytesRead);
    replyLength = RecountFileReply(block, header.size(), contentType, bytesKept);
}

}  // namespace

void BuildResponse(HTTPRequest& request, char*& reply, std::int32_t& replyLength) {
    BuildResponse(request, GetWebRoot(), reply, replyLength);
}

void BuildResponse(HTTPRequest& request, const std::string& webRoot, char*& reply,
                   std::int32_t& replyLength) {
    if (!request.Parse()) {
        BuildTextReply(kServerErrorText, reply, replyLength);
        return;
    }
    if (request.path == "\\") {
        request.path = "\\index.html";
    }
    std::string fullPath = webRoot + request.path;
    std::string resolvedPath = ResolveInside(webRoot, fullPath);
    // The resolved path is opened, not the joined one, so that a ".." after a link inside
    // the web root never reaches the file system, which would climb from the link's target.
    platform::ReadOnlyFile file;
    if (resolvedPath.empty() || !file.Open(platform::ToNativePath(resolvedPath))) {
        BuildTextReply(kNotFoundText, reply, replyLength);
        return;
    }
    BuildFileReply(file, ContentTypeFor(GetExtension(fullPath)), reply, replyLength);
}

std::string GetExtension(const std::string& path) {
    std::string::size_type dot = path.rfind('.');
    if (dot == std::string::npos) {
        return path;
    }
    return path.substr(dot + 1);
}
