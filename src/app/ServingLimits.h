#pragma once

#include "net/ConnectionBounds.h"

// How long each connection may hold its worker. How many connections the server holds at
// once follows from what the process can hold (its open-file limit, which prlimit sets).
struct ServingLimits {
    ConnectionBounds bounds;
};

// Returns the limits the server runs with. Defined in a file of its own, linked into the
// server by itself, so that a test build of the server can link shorter ones in its place.
// Never fails.
ServingLimits ServerServingLimits();
