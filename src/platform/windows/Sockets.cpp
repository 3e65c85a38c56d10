// Socket helpers on Windows Sockets.
#include "platform/Platform.h"

namespace platform {

void PrepareListeningSocket(SOCKET /*listeningSocket*/) {
    // A Windows listening socket binds and serves as it is: nothing to set.
}

bool IsPassingAcceptFailure() {
    switch (WSAGetLastError()) {
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAEINTR:
        case WSAEINPROGRESS:
        case WSAEWOULDBLOCK:
        case WSAEMFILE:
        case WSAENOBUFS:
        case WSA_NOT_ENOUGH_MEMORY:
        case WSAENETDOWN:
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
        case WSAETIMEDOUT:
            return true;
        default:
            return false;
    }
}

void EndSending(SOCKET socket) {
    static_cast<void>(shutdown(socket, SD_SEND));
}

bool HasUnreadBytes(SOCKET socket) {
    u_long count = 0;
    return ioctlsocket(socket, FIONREAD, &count) != 0 || count > 0;
}

bool SetReceiveTimeout(SOCKET socket, DWORD milliseconds) {
    // Windows takes the bound as a DWORD of milliseconds. A receive that runs into it leaves
    // the connection in no defined state, so the caller ends the connection after it.
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&milliseconds),
                      sizeof milliseconds) == 0;
}

void InterruptSocket(SOCKET socket) {
    // shutdown makes later sends and receives on a connection fail, but it wakes no call
    // that is already blocked, and on a listening socket it does nothing at all. A blocking
    // Winsock call waits on an I/O request of the socket's handle; cancelling every request
    // of that handle makes the waiting call return with WSA_OPERATION_ABORTED.
    static_cast<void>(shutdown(socket, SD_BOTH));
    static_cast<void>(CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr));
}

}  // namespace platform
