// The few helpers of the Windows C runtime that the server uses, supplied on POSIX.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/Platform.h"

errno_t _itoa_s(int value, char* buffer, std::size_t size, int radix) {
    if (buffer == nullptr || size == 0) {
        return EINVAL;
    }
    buffer[0] = '\0';
    if (radix < 2 || radix > 36) {
        return EINVAL;
    }
    // As on Windows, a negative value has a sign only in base 10; other bases show the
    // bits of the unsigned value.
    bool negative = radix == 10 && value < 0;
    unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(static_cast<long>(value))
                                       : static_cast<unsigned long>(static_cast<unsigned>(value));
    std::string digits;
    do {
        unsigned long digit = magnitude % static_cast<unsigned long>(radix);
        digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[digit]);
        magnitude /= static_cast<unsigned long>(radix);
    } while (magnitude != 0);
    if (negative) {
        digits.insert(digits.begin(), '-');
    }
    if (digits.size() + 1 > size) {
        return ERANGE;
    }
    digits.copy(buffer, digits.size());
    buffer[digits.size()] = '\0';
    return 0;
}

__time64_t _time64(__time64_t* time) {
    auto now = static_cast<__time64_t>(std::time(nullptr));
    if (time != nullptr) {
        *time = now;
    }
    return now;
}

errno_t _localtime64_s(std::tm* result, const __time64_t* time) {
    if (result == nullptr || time == nullptr) {
        return EINVAL;
    }
    // The C library reads the time zone once and then breaks a given time down the same way
    // every time, so each thread keeps its last result: the log asks for the same second
    // many times over, and the breakdown costs more than the rest of the timestamp.
    thread_local bool known = false;
    thread_local __time64_t lastTime = 0;
    thread_local std::tm lastFields{};
    if (known && *time == lastTime) {
        *result = lastFields;
        return 0;
    }
    auto value = static_cast<std::time_t>(*time);
    if (localtime_r(&value, result) == nullptr) {
        return EINVAL;
    }
    known = true;
    lastTime = *time;
    lastFields = *result;
    return 0;
}
