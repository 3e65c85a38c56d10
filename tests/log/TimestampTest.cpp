#include "log/Timestamp.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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

TEST(FormatTimestamp, BreaksDownEachTimeOfAThreadAsItsOwn) {
    // On a thread of its own, so that nothing kept from an earlier time of the thread can
    // stand in: the first time is the epoch, then times that alternate and repeat.
    std::vector<std::string> timestamps;
    std::thread([&timestamps] {
        timestamps.push_back(FormatTimestamp(false, 0));
        for (int second : {1, 2, 1, 1, 2}) {
            std::int64_t time = LocalTime(2024, 3, 7, 9, 5, second);
            timestamps.push_back(FormatTimestamp(false, time));
            timestamps.push_back(FormatTimestamp(false, time + 86400));
        }
    }).join();
    ASSERT_EQ(timestamps.size(), 11U);
    // The epoch is the first day of 1970 in universal time, the last of 1969 west of it.
    EXPECT_TRUE(timestamps[0].rfind("1970-01-01 ", 0) == 0 ||
                timestamps[0].rfind("1969-12-31 ", 0) == 0)
        << timestamps[0];
    const char* expected[] = {"2024-03-07 09:05:01", "2024-03-08 09:05:01", "2024-03-07 09:05:02",
                              "2024-03-08 09:05:02"};
    const int order[] = {0, 1, 2, 3, 0, 1, 0, 1, 2, 3};
    for (std::size_t index = 0; index < 10; ++index) {
        EXPECT_EQ(timestamps[index + 1], expected[order[index]]) << index;
    }
}

}  // namespace
