#include "app/HTTPServer.h"

#include "app/ServingLimits.h"
#include "http/HTTPRequest.h"
#include "http/RequestEnd.h"
#include "http/Responder.h"

HTTPServer::HTTPServer() {
    const ServingLimits limits = ServerServingLimits();
    socketServer = std::make_unique<SocketServer>(port, this, limits.bounds, limits.connectionCap);
    socketServer->Start();
}

// The socket server goes first, so that no worker is left to call this object.
HTTPServer::~HTTPServer() {
    socketServer.reset();
}

bool HTTPServer::OnDataReceived(const char* data, std::int32_t length, char*& reply,
                                std::int32_t& replyLength) {
    HTTPRequest request(data, length);
    BuildResponse(request, reply, replyLength);
    return false;
}

bool HTTPServer::PeerMaySendMore(const char* data, std::int32_t length) noexcept {
    return !IsWholeRequestWithoutBody(data, length);
}
