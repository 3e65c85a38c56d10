#include "app/HTTPServer.h"

#include <string>

#include "app/ServingLimits.h"
#include "http/HTTPRequest.h"
#include "http/RequestEnd.h"
#include "http/Responder.h"
#include "http/WebRoot.h"
#include "log/Log.h"
#include "platform/Platform.h"

namespace {

// Sets up the allocator for reply blocks and returns their budget, from the memory that
// the process may use as the system says at the start.
std::uint64_t PrepareReplyBudget() {
    platform::PrepareReplyMemory();
    return ReplyBudgetLimit(platform::UsableMemory());
}

// Creates the socket server for delegate on port, with the limits the server runs with.
// Throws what the socket server throws.
std::unique_ptr<SocketServer> MakeSocketServer(std::int32_t port, ISocketServerDelegate* delegate) {
    return std::make_unique<SocketServer>(port, delegate, ServerServingLimits().bounds);
}

// Returns the line that tells the operator what is served and where: the web root's full
// path in the system's form, and the port. Without the server's own folders, which an Error
// line has already said, it says that no file is served. Throws std::bad_alloc when memory
// runs out.
std::string ServingLine(std::int32_t port) {
    const std::string portText = std::to_string(port);
    const std::string webRoot = GetWebRoot();
    if (webRoot.empty()) {
        return "serving no files on port " + portText + ": the web root is not known";
    }
    const std::string fullPath = platform::ResolveFullPath(webRoot);
    return "serving " + platform::ToNativePath(fullPath.empty() ? webRoot : fullPath) +
           " on port " + portText;
}

}  // namespace

HTTPServer::HTTPServer()
    : budget(PrepareReplyBudget()), socketServer(MakeSocketServer(port, this)) {
    // Before the listening thread's first line.
    Log::Instance().Info(ServingLine(port));
    socketServer->Start();
}

// The socket server goes first, so that no worker is left to call this object.
HTTPServer::~HTTPServer() {
    socketServer.reset();
}

bool HTTPServer::OnDataReceived(const char* data, std::int32_t length, char*& reply,
                                std::int32_t& replyLength) {
    HTTPRequest request(data, length);
    BuildResponse(request, GetWebRoot(), budget, oversized, reply, replyLength);
    return false;
}

void HTTPServer::ReleaseReply(char* reply, std::int32_t replyLength) noexcept {
    budget.FreeBlock(reply, replyLength);
}

bool HTTPServer::IsShortOfMemory() noexcept {
    return budget.IsPastHighMark();
}

ReplyMemoryUse HTTPServer::ReplyMemory() noexcept {
    ReplyMemoryUse use;
    use.inFlight = budget.InFlight();
    use.budget = budget.Limit();
    return use;
}

bool HTTPServer::IsReadyToAnswer(const char* data, std::int32_t length) noexcept {
    return HoldsWholeRequestLine(data, length);
}

OversizedReplyCounts HTTPServer::TakeOversizedReplies() noexcept {
    const OversizedReplies::Count pastBudget = oversized.Take(OversizedReplies::Limit::kBudget);
    const OversizedReplies::Count pastLargest =
        oversized.Take(OversizedReplies::Limit::kLargestReply);
    OversizedReplyCounts counts;
    counts.pastBudget = {pastBudget.replies, pastBudget.latestBytes, budget.Limit()};
    counts.pastLargestReply = {pastLargest.replies, pastLargest.latestBytes, kLargestReplyBytes};
    return counts;
}

bool HTTPServer::PeerMaySendMore(const char* data, std::int32_t length) noexcept {
    return !IsWholeRequestWithoutBody(data, length);
}
