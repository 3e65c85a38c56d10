#include "app/HTTPServer.h"

#include "http/HTTPRequest.h"
#include "http/Responder.h"

HTTPServer::HTTPServer() {
    socketServer = new SocketServer(port, this);
    socketServer->Start();
}

HTTPServer::~HTTPServer() {
    delete socketServer;
}

bool HTTPServer::OnDataReceived(const char* data, std::int32_t length, char*& reply,
                                std::int32_t& replyLength) {
    HTTPRequest request(data, length);
    BuildResponse(request, reply, replyLength);
    return false;
}
