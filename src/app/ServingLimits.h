#pragma once

#include <cstdint>

#include "net/ConnectionBounds.h"

// How long each connection may hold its worker, and how many connections the server holds
// at once.
struct ServingLimits {
    ConnectionBounds bounds;
    // 1 or more: a cap below what the process can hold; 0: what the process can hold.
    std::int32_t connectionCap = 0;
};

// Returns the limits the server runs with. Defined in a file of its own, linked into the
// server by itself, so that a test build of the server can link shorter ones in its place.
// Never fails.
ServingLimits ServerServingLimits();
