#include "support/TestPlatform.h"

#include <netinet/tcp.h>
#include <sys/stat.h>

#include <cerrno>

namespace testplatform {

bool MakeNamedPipe(const std::filesystem::path& path) {
    return mkfifo(path.c_str(), S_IRUSR | S_IWUSR) == 0;
}

void NarrowReceiving(SOCKET socket, int bufferBytes, int segmentBytes) {
    static_cast<void>(setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes));
    static_cast<void>(
        setsockopt(socket, IPPROTO_TCP, TCP_MAXSEG, &segmentBytes, sizeof segmentBytes));
}

bool ReceiveTimedOut() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace testplatform
