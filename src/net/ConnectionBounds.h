#pragma once

#include <cstdint>

#include "platform/Platform.h"

// The longest time a request may take to come: from the start of the wait for it until the
// worker has what it needs to answer (its request line), however many pieces it comes in.
// A client that connects and sends nothing, or sends its request a byte now and then, must
// not hold its worker (a thread and a descriptor) for ever: enough such clients would lock
// every other client out. A minute lets the slowest honest link deliver a request.
inline constexpr DWORD kReceiveBoundMilliseconds = 60000;

// After the reply, the worker reads and discards what the client still sends until the
// client ends the connection: closing a socket that holds unread bytes, or that receives
// bytes after the close, resets the connection and destroys reply bytes still in flight.
// A client that stays quiet this long has sent all it will send, so the close is orderly
// then; a few seconds cover a slow link's delay between the pieces of a request.
inline constexpr DWORD kLingerQuietMilliseconds = 5000;

// The longest time the reading and discarding may take in all, against a client that never
// stops sending: tens of seconds give a client that sends a large body time to read the
// reply, yet bound what one such client costs.
inline constexpr DWORD kLingerTotalMilliseconds = 30000;

// The longest time the client may take to take each piece of a reply
// (platform::kSendPieceBytes), however many sends the piece takes; what the system holds in
// its own send buffer counts only once the client has acknowledged it, where the system
// tells (platform::UnacknowledgedBytes).
// A client that does not read its reply would otherwise hold its worker, its descriptor
// and the whole reply block for as long as it stays connected; one that reads a few bytes
// now and then holds them just as well, so the bound is on whole pieces, not on any byte
// taken. A minute, as servers people trust wait by default, lets a link far slower than
// any honest one (a piece a minute is about a kilobyte a second) finish its reply.
inline constexpr DWORD kSendBoundMilliseconds = 60000;

// Under pressure (below), connections that hold a worker without a whole request to answer
// (waiting for their request, or for the rest of its request line; draining after the
// reply; or sending a reply of which the client has taken nothing for this long) are ended
// once they have been so this long.
// New clients send their request at once, so a second and a half leaves them untouched
// while it frees the workers and descriptors that idle and stalled clients hold.
inline constexpr DWORD kPressureBoundMilliseconds = 1500;

// How long a connection may hold its worker, in milliseconds, each 1 or more. The server
// runs with these defaults; tests shorten them.
struct ConnectionBounds {
    DWORD receive = kReceiveBoundMilliseconds;
    DWORD lingerQuiet = kLingerQuietMilliseconds;
    DWORD lingerTotal = kLingerTotalMilliseconds;
    DWORD send = kSendBoundMilliseconds;
    DWORD underPressure = kPressureBoundMilliseconds;
};
