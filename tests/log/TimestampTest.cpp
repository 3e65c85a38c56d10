#include "log/Timestamp.h"

#include <gtest/gtest.h>

#include "IsTimestamp.h"
#include "support/Clocks.h"

namespace {

TEST(ZeroPad, FillsOnTheLeftAndNeverCuts) {
    struct Case {
        std::int32_t value;
        std::int32_t width;
        const char* expected;
    };
    const Case cases[] = {
        {7, 2, "07"},
        {0, 2, "00"},
        {2024, 4, "2024"},
        {123, 2, "123"},
        {42, 5, "00042"},
        {5, 0, "5"},
        {1234567, 1, "1234567"},
        {-7, 2, "-7"},
        {2147483647, 4, "2147483647"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ZeroPad(c.value, c.width), c.expected) << c.value << " width " << c.width;
    }
}

TEST(FormatTimestamp, GivesTheLocalDateAndTimeWithTheChosenSeparator) {
    struct Case {
        int year, month, day, hour, minute, second;
        bool dash;
        const char* expected;
    };
    const Case cases[] = {
        {2024, 3, 7, 9, 5, 3, false, "2024-03-07 09:05:03"},
        {2024, 3, 7, 9, 5, 3, true, "2024-03-07 09-05-03"},
        {1999, 12, 31, 23, 59, 58, false, "1999-12-31 23:59:58"},
        {2000, 1, 1, 0, 0, 0, true, "2000-01-01 00-00-00"},
    };
    for (const Case& c : cases) {
        std::int64_t time = LocalTime(c.year, c.month, c.day, c.hour, c.minute, c.second);
        EXPECT_EQ(FormatTimestamp(c.dash, time), c.expected);
    }
}

TEST(FormatTimestamp, GivesAWholeTimestampWhenGivenNoTime) {
    EXPECT_TRUE(IsTimestamp(FormatTimestamp(false), ':')) << FormatTimestamp(false);
    EXPECT_TRUE(IsTimestamp(FormatTimestamp(true), '-')) << FormatTimestamp(true);
}

}  // namespace
