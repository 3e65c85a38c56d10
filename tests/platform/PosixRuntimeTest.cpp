// The helpers of the Windows C runtime that the POSIX build supplies: a number in digits,
// and a calendar time broken into its local fields, as the Windows calls give them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <ctime>
#include <string>

#include "platform/Platform.h"

namespace {

TEST(PosixRuntime, ANumberInDigitsAsWindowsWritesItOrNothingWhenItDoesNotFit) {
    struct Case {
        int value;
        std::size_t size;
        int radix;
        errno_t result;
        const char* digits;
    };
    const Case cases[] = {
        {0, 2, 10, 0, "0"},
        {12345, 6, 10, 0, "12345"},  // exactly room for the digits and the zero
        {12345, 5, 10, ERANGE, ""},
        {-42, 4, 10, 0, "-42"},
        {INT_MIN, 12, 10, 0, "-2147483648"},
        // Other bases show the bits of the value, without a sign.
        {-1, 9, 16, 0, "ffffffff"},
        {255, 9, 2, 0, "11111111"},
        {35, 2, 36, 0, "z"},
        {7, 10, 1, EINVAL, ""},
        {7, 10, 37, EINVAL, ""},
    };
    for (const Case& c : cases) {
        char buffer[40];
        std::fill(buffer, buffer + sizeof buffer, 'x');
        EXPECT_EQ(_itoa_s(c.value, buffer, c.size, c.radix), c.result)
            << c.value << " in base " << c.radix << ", room for " << c.size;
        EXPECT_STREQ(buffer, c.digits) << c.value << " in base " << c.radix;
    }
    EXPECT_EQ(_itoa_s(1, nullptr, 10, 10), EINVAL);
}

TEST(PosixRuntime, EachCalendarTimeIsBrokenIntoItsOwnLocalFields) {
    // Repeated, later and earlier times on one thread, as the log asks for them.
    const __time64_t times[] = {0, 0, 86400, 1700000000, 1700000001, 86400, 0};
    for (__time64_t time : times) {
        std::tm fields{};
        ASSERT_EQ(_localtime64_s(&fields, &time), 0) << time;
        const auto value = static_cast<std::time_t>(time);
        std::tm expected{};
        ASSERT_NE(localtime_r(&value, &expected), nullptr);
        EXPECT_EQ(fields.tm_year, expected.tm_year) << time;
        EXPECT_EQ(fields.tm_yday, expected.tm_yday) << time;
        EXPECT_EQ(fields.tm_hour, expected.tm_hour) << time;
        EXPECT_EQ(fields.tm_min, expected.tm_min) << time;
        EXPECT_EQ(fields.tm_sec, expected.tm_sec) << time;
    }
    std::tm fields{};
    const __time64_t time = 0;
    EXPECT_EQ(_localtime64_s(nullptr, &time), EINVAL);
    EXPECT_EQ(_localtime64_s(&fields, nullptr), EINVAL);
}

}  // namespace
