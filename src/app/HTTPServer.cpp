#include "app/HTTPServer.h"

#include "app/ServingLimits.h"
#include "http/HTTPRequest.h"
#include "http/RequestEnd.h"
#include "http/Responder.h"
#include "http/WebRoot.h"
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
    const ServingLimits limits = ServerServingLimits();
    return std::make_unique<SocketServer>(port, delegate, limits.bounds, limits.connectionCap);
}

}  // namespace

HTTPServer::HTTPServer()
    : budget(PrepareReplyBudget()), socketServer(MakeSocketServer(port, this)) {
    socketServer->Start();
}

// The socket server goes first, so that no worker is left to call this object.
HTTPServer::~HTTPServer() {
    socketServer.reset();
}

bool HTTPServer::OnDataReceived(const char* data, std::int32_t length, char*& reply,
                                std::int32_t& replyLength) {
    HTTPRequest request(data, length);
    BuildResponse(request, GetWebRoot(), budget, reply, replyLength);
    return false;
}

void HTTPServer::ReleaseReply(char* reply, std::int32_t replyLength) noexcept {
    budget.FreeBlock(reply, replyLength);
}

bool HTTPServer::IsShortOfMemory() noexcept {
    return budget.IsPastHighMark();
}

bool HTTPServer::PeerMaySendMore(const char* data, std::int32_t length) noexcept {
    return !IsWholeRequestWithoutBody(data, length);
}
