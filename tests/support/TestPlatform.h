// The few things that tests need from the operating system and that only one of the two
// systems has. Each system implements them in its own file.
#pragma once

#include <filesystem>

#include "platform/Platform.h"

namespace testplatform {

// Makes a named pipe at path. Returns false where the system has no named pipes in its
// file system, or when the pipe could not be made; the caller then skips its case.
bool MakeNamedPipe(const std::filesystem::path& path);

// Makes a socket that is not yet connected take its data slowly: a receive buffer of
// bufferBytes and, where the system lets a client choose it, segments of segmentBytes, so
// that the sender gets room in small steps as the client reads. Best effort: results are
// ignored.
void NarrowReceiving(SOCKET socket, int bufferBytes, int segmentBytes);

// After a receive on the calling thread has failed: true when it failed because its wait
// passed the socket's receive time-out, false when the connection failed or was reset.
bool ReceiveTimedOut();

}  // namespace testplatform
