// Socket helpers on Windows Sockets.
#include <algorithm>
#include <string>

#include "platform/Platform.h"
#include "platform/windows/WidePath.h"

namespace {

// Sets the socket's time-out option (SO_RCVTIMEO or SO_SNDTIMEO), which Windows takes as a
// DWORD of milliseconds. Returns false when it cannot be set.
bool SetTimeout(SOCKET socket, int option, DWORD milliseconds) {
    return setsockopt(socket, SOL_SOCKET, option, reinterpret_cast<const char*>(&milliseconds),
                      sizeof milliseconds) == 0;
}

// Returns the system's own message for a socket error code, without its line end and final
// full stop; the code in digits when the system has none.
std::string SystemMessage(int error) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide = length > 0 && text != nullptr ? std::wstring(text, length) : L"";
    static_cast<void>(LocalFree(text));
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ' ||
                             wide.back() == L'.')) {
        wide.pop_back();
    }
    std::string message;
    if (wide.empty() || !platform::Utf8FromWide(wide, message)) {
        return "Windows Sockets error " + std::to_string(error);
    }
    return message;
}

}  // namespace

namespace platform {

std::string BindFailureReason(std::int32_t port) {
    const int error = WSAGetLastError();
    const std::string portText = "port " + std::to_string(port);
    if (error == WSAEADDRINUSE) {
        return portText + " is in use by another program";
    }
    if (error == WSAEACCES) {
        // Windows has no ports kept for administrators: it refuses a port that another socket
        // holds for its exclusive use (as this server's own does), or that it keeps itself.
        return portText +
               " is in use by another program, which holds it for its exclusive use, or the "
               "system keeps it for itself (netsh interface ipv4 show excludedportrange "
               "protocol=tcp lists the ports it keeps)";
    }
    return "the system says: " + SystemMessage(error);
}

void PrepareListeningSocket(SOCKET listeningSocket) {
    // Without it, another program's socket that asks to share addresses (SO_REUSEADDR) may
    // bind the same port on a more specific address and take the connections meant for the
    // server; Windows advises it for every server. It also refuses the bind while another
    // socket holds the port, as the server wants.
    const BOOL exclusive = TRUE;
    static_cast<void>(setsockopt(listeningSocket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                                 reinterpret_cast<const char*>(&exclusive), sizeof exclusive));
}

void PrepareBoundedAccepts(SOCKET /*listeningSocket*/) {
    // Nothing to set: a socket that accept returns takes the listening socket's blocking
    // mode on Windows, so AcceptWithin waits for a connection before each accept instead.
}

SOCKET AcceptWithin(SOCKET listeningSocket, DWORD milliseconds, bool& nothingCame) {
    nothingCame = false;
    if (!WaitUntilReadable(listeningSocket, milliseconds)) {
        nothingCame = true;
        return INVALID_SOCKET;
    }
    return accept(listeningSocket, nullptr, nullptr);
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

bool HasBeenReset(SOCKET socket) {
    // Windows reports a reset and the end of the peer's sending alike to a poll, but fails
    // even a send of no bytes on a connection that the peer has reset; such a send puts
    // nothing on the wire.
    char nothing = 0;
    if (send(socket, &nothing, 0, 0) != SOCKET_ERROR) {
        return false;
    }
    const int error = WSAGetLastError();
    return error == WSAECONNRESET || error == WSAECONNABORTED;
}

bool SetReceiveTimeout(SOCKET socket, DWORD milliseconds) {
    return SetTimeout(socket, SO_RCVTIMEO, milliseconds);
}

bool SetSendTimeout(SOCKET socket, DWORD milliseconds) {
    return SetTimeout(socket, SO_SNDTIMEO, milliseconds);
}

// A blocking send that runs into SO_SNDTIMEO fails without saying how much of it was sent.
const bool kTimedOutSendKeepsTheSocket = false;

int SendPiece(SOCKET socket, const char* data, int length) {
    // A blocking send that runs into its time-out fails without saying how much of it was
    // sent, and leaves the socket in no defined state: so each send is one piece, whose
    // completion is the progress, and the caller ends the connection after a failure.
    int piece = std::min(length, kSendPieceBytes);
    int sent = send(socket, data, piece, 0);
    return sent > 0 ? sent : SOCKET_ERROR;
}

std::int32_t UnacknowledgedBytes(SOCKET /*socket*/) {
    // Windows Sockets tells no count of bytes that wait in a socket's send buffer.
    return 0;
}

bool WaitUntilReadable(SOCKET socket, DWORD milliseconds) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval wait{static_cast<long>(milliseconds / 1000),
                 static_cast<long>((milliseconds % 1000) * 1000)};
    return select(0, &readable, nullptr, nullptr, &wait) != 0;
}

std::int32_t ConnectionCapacity() {
    // Windows sockets have no descriptor limit; each connection costs a thread with its
    // stack and its socket's buffers in non-paged pool. The workers are created with no
    // stack size of their own, so Windows reserves for each the size that the executable's
    // header names (2 MiB in this build, the linker's default) and commits only the pages
    // that the thread has used, tens of kibibytes; the thread's kernel stack comes on top.
    // Eight thousand keep that below a gibibyte of committed memory, and their 16 GiB of
    // reserved address space far within a 64-bit process's, with room for many times the
    // connections that a machine serving static files from one process has honest use for.
    return 8192;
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
