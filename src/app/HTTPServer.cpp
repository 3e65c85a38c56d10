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

// Returns the web root's full path in the system's form, or an empty text when the server
// cannot find its own folders. Throws std::bad_alloc when memory runs out.
std::string ShownWebRoot() {
    const std::string webRoot = GetWebRoot();
    if (webRoot.empty()) {
        return std::string();
    }
    const std::string fullPath = platform::ResolveFullPath(webRoot);
    return platform::ToNativePath(fullPath.empty() ? webRoot : fullPath);
}

// Returns the line that tells the operator what is served and where: the web root's full
// path in the system's form (webRoot, from ShownWebRoot), and the port. Without the server's
// own folders, which an Error line has already said, it says that no file is served. Throws
// std::bad_alloc when memory runs out.
std::string ServingLine(const std::string& webRoot, std::int32_t port) {
    const std::string portText = std::to_string(port);
    if (webRoot.empty()) {
        return "serving no files on port " + portText + ": the web root is not known";
    }
    return "serving " + webRoot + " on port " + portText;
}

// Returns the line that tells the operator why the web root (from ShownWebRoot) serves no
// file for now, or an empty text when it is a folder, or the system does not say. The web
// root is looked for at every request, so a folder made there later is served at once.
// Throws std::bad_alloc when memory runs out.
std::string WebRootProblem(const std::string& webRoot) {
    if (webRoot.empty()) {
        return std::string();
    }
    switch (platform::LookAtFolder(webRoot)) {
        case platform::FolderState::kMissing:
            return "the web root " + webRoot +
                   " is not there: every request gets 404 Not Found until the folder is made";
        case platform::FolderState::kNotAFolder:
            return "the web root " + webRoot +
                   " is not a folder: every request gets 404 Not Found until a folder takes "
                   "its place";
        default:
            return std::string();
    }
}

}  // namespace

HTTPServer::HTTPServer()
    : budget(PrepareReplyBudget()), socketServer(MakeSocketServer(port, this)) {
    // Before the listening thread's first line; what is wrong with the web root first.
    const std::string webRoot = ShownWebRoot();
    const std::string problem = WebRootProblem(webRoot);
    if (!problem.empty()) {
        Log::Instance().Error(problem);
    }
    Log::Instance().Info(ServingLine(webRoot, port));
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
