// When the server is under pressure: the mark from the cap, and the pressure from the
// connections held and the delegate's memory. Pure: no clock, no socket.
#include "net/Pressure.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(PressureMark, IsThreeQuartersOfTheCapRoundedDownForEveryCap) {
    struct Case {
        std::int32_t cap;
        std::int32_t mark;
    };
    // Caps that are not a multiple of four tell a mark computed in the wrong order (a
    // quarter first, then three of them) from the right one.
    const Case cases[] = {{1, 0},
                          {2, 1},
                          {3, 2},
                          {4, 3},
                          {5, 3},
                          {7, 5},
                          {8, 6},
                          {9, 6},
                          {10, 7},
                          {13, 9},
                          {15, 11},
                          {1023, 767},
                          {2147483647, 1610612735}};
    for (const Case& c : cases) {
        EXPECT_EQ(PressureMark(c.cap), c.mark) << "cap " << c.cap;
    }
}

TEST(PressureMark, PressureBeginsPastTheMarkNotAtItOrWhenMemoryIsShort) {
    struct Case {
        std::int32_t held;
        bool shortOfMemory;
        bool pastMark;
    };
    // A cap of 7: the mark is 5.
    const std::int32_t mark = PressureMark(7);
    const Case cases[] = {{0, false, false}, {4, false, false}, {5, false, false}, {6, false, true},
                          {7, false, true},  {0, true, false},  {6, true, true}};
    for (const Case& c : cases) {
        const Pressure pressure = PressureOf(c.held, mark, c.shortOfMemory);
        EXPECT_EQ(pressure.pastMark, c.pastMark) << c.held << " held";
        EXPECT_EQ(pressure.shortOfMemory, c.shortOfMemory) << c.held << " held";
        EXPECT_EQ(pressure.Any(), c.pastMark || c.shortOfMemory) << c.held << " held";
    }
}

}  // namespace
