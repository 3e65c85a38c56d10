#include "http/Responder.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "http/ContentTypes.h"
#include "http/OversizedReplies.h"
#include "http/ReplyBlock.h"
#include "http/ReplyBudget.h"
#include "http/WebRoot.h"
#include "platform/Platform.h"

namespace {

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

// The budget of a reply that the caller frees with std::free alone: it limits nothing and
// never asks the allocator to give memory back.
void GiveNothingBack() {}

// Builds the reply of a bare error text and charges it to budget: the few bytes of an
// error text are sent whatever the budget holds.
void BuildErrorReply(const char* text, ReplyBudget& budget, char*& reply,
                     std::int32_t& replyLength) {
    BuildTextReply(text, reply, replyLength);
    if (reply != nullptr) {
        budget.Charge(static_cast<std::uint64_t>(replyLength));
    }
}

// Cuts a file reply whose file yielded fewer bytes than measured down to the bytesRead
// bytes it holds after its header, in a block of that length, and releases the bytes cut
// off from budget. Sets reply and replyLength.
void ShrinkFileReply(char* block, std::size_t blockSize, std::size_t headerLength,
                     const std::string& contentType, std::int64_t bytesRead, ReplyBudget& budget,
                     char*& reply, std::int32_t& replyLength) {
    auto bytesKept = static_cast<std::int32_t>(bytesRead < 0 ? 0 : bytesRead);
    replyLength = RecountFileReply(block, headerLength, contentType, bytesKept);
    // The block is cut to the reply, so that the memory held is what is charged. Should
    // the system refuse, the larger block stays and holds more than its charge for a while.
    void* shrunk = std::realloc(block, static_cast<std::size_t>(replyLength));
    reply = shrunk == nullptr ? block : static_cast<char*>(shrunk);
    budget.Release(blockSize - static_cast<std::size_t>(replyLength));
}

// Returns the length of the reply that carries a file of fileSize bytes (0 or more) as
// contentType, its header included, in 64 bits: it may pass what a reply length holds.
// Throws std::bad_alloc when memory runs out.
std::uint64_t FileReplySize(const std::string& contentType, std::int64_t fileSize) {
    // The header of an empty file holds the one digit of its length.
    return FileReplyHeader(contentType, 0).size() - 1 + std::to_string(fileSize).size() +
           static_cast<std::uint64_t>(fileSize);
}

// Counts a reply of replyBytes that could never be sent, for passing limit, when the caller
// counts such replies.
void CountOversized(OversizedReplies* oversized, OversizedReplies::Limit limit,
                    std::uint64_t replyBytes) {
    if (oversized != nullptr) {
        oversized->Record(limit, replyBytes);
    }
}

// Builds the reply that carries the whole of an open file, in one block with its header,
// charged to budget. A reply that could never be sent, larger than the largest reply or
// than the whole budget, is counted in oversized, when it is given.
void BuildFileReply(const platform::ReadOnlyFile& file, const std::string& contentType,
                    ReplyBudget& budget, OversizedReplies* oversized, char*& reply,
                    std::int32_t& replyLength) {
    std::int64_t size = file.Size();
    if (size < 0) {
        BuildErrorReply(kServerErrorText, budget, reply, replyLength);
        return;
    }
    const std::uint64_t replySize = FileReplySize(contentType, size);
    if (replySize > kLargestReplyBytes) {
        CountOversized(oversized, OversizedReplies::Limit::kLargestReply, replySize);
        BuildErrorReply(kServerErrorText, budget, reply, replyLength);
        return;
    }
    auto fileSize = static_cast<std::int32_t>(size);
    std::string header = FileReplyHeader(contentType, fileSize);
    std::size_t blockSize = header.size() + static_cast<std::size_t>(fileSize);
    // A block that the budget cannot hold is answered as one that cannot be allocated.
    if (!budget.TryCharge(blockSize)) {
        if (blockSize > budget.Limit()) {
            CountOversized(oversized, OversizedReplies::Limit::kBudget, blockSize);
        }
        BuildErrorReply(kServerErrorText, budget, reply, replyLength);
        return;
    }
    // Every byte of the block that is sent is written below: the header, then the bytes
    // read, and a short read shrinks the reply to them. So the block needs no zero fill.
    auto* block = static_cast<char*>(std::malloc(blockSize));
    if (block == nullptr) {
        budget.Release(blockSize);
        BuildErrorReply(kServerErrorText, budget, reply, replyLength);
        return;
    }
    std::memcpy(block, header.data(), header.size());
    std::int64_t bytesRead = file.ReadFromStart(block + header.size(), size);
    if (bytesRead >= size) {
        reply = block;
        replyLength = static_cast<std::int32_t>(blockSize);
        return;
    }
    // Rare: the file shrank or a read failed after it was measured. The new header may
    // find no memory: the block and its charge are then handed back before the throw.
    try {
        ShrinkFileReply(block, blockSize, header.size(), contentType, bytesRead, budget, reply,
                        replyLength);
    } catch (...) {
        std::free(block);
        budget.Release(blockSize);
        throw;
    }
}

// BuildResponse, with every block charged to budget and the replies that could never be sent
// counted in oversized, when it is given.
void Respond(HTTPRequest& request, const std::string& webRoot, ReplyBudget& budget,
             OversizedReplies* oversized, char*& reply, std::int32_t& replyLength) {
    if (!request.Parse()) {
        BuildErrorReply(kServerErrorText, budget, reply, replyLength);
        return;
    }
    if (request.path == "\\") {
        request.path = "\\index.html";
    }
    std::string fullPath = webRoot + request.path;
    std::string resolvedPath = ResolveInside(webRoot, fullPath);
    if (resolvedPath.empty()) {
        BuildErrorReply(kNotFoundText, budget, reply, replyLength);
        return;
    }
    // The resolved path is opened, not the joined one, so that a ".." after a link inside
    // the web root never reaches the file system, which would climb from the link's target.
    platform::ReadOnlyFile file;
    platform::OpenResult opened = file.Open(platform::ToNativePath(resolvedPath));
    if (opened != platform::OpenResult::kOpened) {
        // A file that the system lacked the resources to open may well be there: not 404.
        bool outOfResources = opened == platform::OpenResult::kOutOfResources;
        BuildErrorReply(outOfResources ? kServerErrorText : kNotFoundText, budget, reply,
                        replyLength);
        return;
    }
    BuildFileReply(file, ContentTypeFor(GetExtension(fullPath)), budget, oversized, reply,
                   replyLength);
}

}  // namespace

void BuildResponse(HTTPRequest& request, char*& reply, std::int32_t& replyLength) {
    BuildResponse(request, GetWebRoot(), reply, replyLength);
}

void BuildResponse(HTTPRequest& request, const std::string& webRoot, char*& reply,
                   std::int32_t& replyLength) {
    // The reply's own budget, which ends with the call: its caller frees the block alone.
    ReplyBudget unlimited(ReplyBudget::kUnlimited, GiveNothingBack);
    Respond(request, webRoot, unlimited, nullptr, reply, replyLength);
}

void BuildResponse(HTTPRequest& request, const std::string& webRoot, ReplyBudget& budget,
                   char*& reply, std::int32_t& replyLength) {
    Respond(request, webRoot, budget, nullptr, reply, replyLength);
}

void BuildResponse(HTTPRequest& request, const std::string& webRoot, ReplyBudget& budget,
                   OversizedReplies& oversized, char*& reply, std::int32_t& replyLength) {
    Respond(request, webRoot, budget, &oversized, reply, replyLength);
}

std::string GetExtension(const std::string& path) {
    std::string::size_type dot = path.rfind('.');
    if (dot == std::string::npos) {
        return path;
    }
    return path.substr(dot + 1);
}
