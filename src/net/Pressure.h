#pragma once

#include <cstdint>

// When the server is under pressure, from the connections it holds and what its delegate
// says of reply memory. Pure: no clock, no socket, no lock.

// Returns the count of connections past which the server is under pressure, for a cap of 1
// or more: three quarters of the cap, rounded down, which leaves room for a burst of new
// clients while the idle ones are ended. Never fails.
std::int32_t PressureMark(std::int32_t cap) noexcept;

// What puts the server under pressure at one moment; either or both may hold.
struct Pressure {
    // The connections held are past the mark (not merely at it).
    bool pastMark = false;
    // The replies in flight hold so much memory that idle connections should make room.
    bool shortOfMemory = false;

    bool Any() const noexcept { return pastMark || shortOfMemory; }
};

// Returns the pressure when held connections are held with the mark given and the delegate
// is or is not short of memory. Never fails.
Pressure PressureOf(std::int32_t held, std::int32_t mark, bool shortOfMemory) noexcept;
