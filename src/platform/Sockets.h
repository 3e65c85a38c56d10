// Socket helpers beyond the system's own socket calls: implemented in Sockets.cpp of each
// system.
#pragma once

#include <cstdint>
#include <string>

#include "platform/SystemApi.h"

namespace platform {

// Sets on a listening socket, before it is bound, whatever it needs so that it binds and
// serves as it would on Windows. Failures are ignored: the socket still works.
void PrepareListeningSocket(SOCKET listeningSocket);

// Right after bind has failed on the calling thread for port, before any other call that
// may set the system's last error: returns why, in words for the operator, from the
// system's reason. A port in use by another program, and on POSIX a port that this user may
// not bind (with what root can do about it), are said in words of their own; any other
// reason in the system's own message. Throws std::bad_alloc when memory runs out.
std::string BindFailureReason(std::int32_t port);

// Readies a listening socket for AcceptWithin, which must from then on be the only way to
// accept on it. Failures are ignored: AcceptWithin then still waits within its bound, at
// the cost of one more call of the system for each connection.
void PrepareBoundedAccepts(SOCKET listeningSocket);

// Accepts a connection on a listening socket readied by PrepareBoundedAccepts, waiting at
// most milliseconds for one to come. Returns the accepted socket, which blocks as the
// system's accept gives it. Returns INVALID_SOCKET with nothingCame set when no connection
// came in time, and with nothingCame clear when the accept failed: IsPassingAcceptFailure
// then says whether the failure may pass. Once InterruptSocket has interrupted the
// listening socket, the accept fails at once on POSIX; on Windows, where the interruption
// does not reach the wait, no connection comes until the wait runs out. When a connection already
// waits, as under load, it costs one call of the system on POSIX (the socket returns at once when
// none waits, and only then is it waited for) and two on Windows (a wait that returns at once, then
// the accept).
SOCKET AcceptWithin(SOCKET listeningSocket, DWORD milliseconds, bool& nothingCame);

// After accept has failed on the calling thread: true when the failure may pass (the client
// aborted the connection, the call was interrupted, descriptors, memory or buffers ran
// out), so that accepting again later can succeed.
bool IsPassingAcceptFailure();

// Ends the sending direction of a connected socket: the peer receives the end of the data
// once everything sent before has arrived, and the socket can still receive. Results are
// ignored; a socket that is already shut down stays so.
void EndSending(SOCKET socket);

// Returns true when the connected socket holds received bytes that no receive has taken
// yet, or when that cannot be learnt (the safe answer for a caller that then waits for
// them); false when it holds none. Does not block.
bool HasUnreadBytes(SOCKET socket);

// Returns true when the peer of the connected socket is known to have reset the connection
// (it has gone, and whatever is sent to it is lost); false while the connection holds, when
// the peer has only ended its sending side, and when it cannot be learnt. Does not block and
// takes no received bytes.
bool HasBeenReset(SOCKET socket);

// Bounds every later blocking receive on the socket: one that waits longer than milliseconds
// (1 or more) for data fails with SOCKET_ERROR, after which the caller only closes the
// connection (Windows leaves it in no defined state). Returns false when the bound cannot
// be set.
bool SetReceiveTimeout(SOCKET socket, DWORD milliseconds);

// Bounds every later blocking send on the socket to milliseconds (1 or more) of waiting for
// room; how such a send ends is kTimedOutSendKeepsTheSocket. Returns false when the bound
// cannot be set; the socket must then not be sent on.
bool SetSendTimeout(SOCKET socket, DWORD milliseconds);

// True where a send that runs into its time-out returns what it handed over so far and the
// socket may be sent on again (POSIX), so that a caller may wait in short slices and
// measure a longer bound across its sends; false where it fails and leaves the socket in
// no defined state (Windows), so that the time-out must be the whole bound.
extern const bool kTimedOutSendKeepsTheSocket;

// The most that one SendPiece hands the system at once on Windows, and the unit of a
// send's progress on both systems: a send bound is on whole pieces. Large enough that a
// reply of a few mebibytes takes few calls, small enough that a link of a kilobyte a
// second takes one within a minute.
inline constexpr int kSendPieceBytes = 64 * 1024;

// Sends bytes from data (length 1 or more) on a connected socket, blocking within the send
// time-out. Returns how many the system took: on POSIX all of length, or what it took
// before the time-out passed, 0 when that was nothing (the caller measures its bound and
// may send again); on Windows at most kSendPieceBytes, whole. Returns SOCKET_ERROR when
// the send failed, or on Windows ran into the time-out, after which the caller only closes
// the connection.
int SendPiece(SOCKET socket, const char* data, int length);

// Returns how many of the bytes sent on a connected socket are still in the system's hands:
// not yet sent, or sent and not yet acknowledged by the peer. On POSIX the system says;
// Windows does not, and there it returns 0 (what a send took counts as taken). 0 as well
// when the call fails. Does not block.
std::int32_t UnacknowledgedBytes(SOCKET socket);

// Returns how many connections the process can hold at once, each with one more handle
// open beside its socket (the file that its reply is read from), while the listening
// socket and the log file still find theirs: on POSIX from the open-file limit less what
// is open already, on Windows, where sockets have no such limit, a cap on the worker
// threads that they cost. 1 or more; never fails.
std::int32_t ConnectionCapacity();

// Waits at most milliseconds until the socket has something to take: a connection to
// accept, bytes to receive, or the end of the connection. Returns true when it has, or when
// the wait failed (the caller's next call then fails as well); false when the time passed.
bool WaitUntilReadable(SOCKET socket, DWORD milliseconds);

// Makes any call that another thread is blocked in on this socket (accept, recv, send)
// return with a failure, and a connected socket fail every later recv and send, without
// releasing the handle: only its owner closes it. Results are ignored.
void InterruptSocket(SOCKET socket);

}  // namespace platform
