#include "support/TestPlatform.h"

namespace testplatform {

// Windows has no named pipes among the files of a folder.
bool MakeNamedPipe(const std::filesystem::path& /*path*/) {
    return false;
}

// Windows lets a client choose its receive buffer only; the segments are the system's.
void NarrowReceiving(SOCKET socket, int bufferBytes, int /*segmentBytes*/) {
    static_cast<void>(setsockopt(socket, SOL_SOCKET, SO_RCVBUF,
                                 reinterpret_cast<const char*>(&bufferBytes), sizeof bufferBytes));
}

bool ReceiveTimedOut() {
    return WSAGetLastError() == WSAETIMEDOUT;
}

}  // namespace testplatform
