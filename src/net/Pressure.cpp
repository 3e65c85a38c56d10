#include "net/Pressure.h"

namespace {

constexpr std::int64_t kMarkNumerator = 3;
constexpr std::int64_t kMarkDenominator = 4;

}  // namespace

std::int32_t PressureMark(std::int32_t cap) noexcept {
    // Multiplied before it is divided, so that a cap that is not a multiple of four gets its
    // own mark (7 gives 5), and in 64 bits, so that no cap overflows.
    return static_cast<std::int32_t>(static_cast<std::int64_t>(cap) * kMarkNumerator /
                                     kMarkDenominator);
}

Pressure PressureOf(std::int32_t held, std::int32_t mark, bool shortOfMemory) noexcept {
    Pressure pressure;
    pressure.pastMark = held > mark;
    pressure.shortOfMemory = shortOfMemory;
    return pressure;
}
