#pragma once

#include <cstdio>
#include <cstdlib>

// Ends the run at once when condition is false, printing what was expected, so that the
// fuzzer reports a crash and keeps the input that caused it.
inline void Check(bool condition, const char* expectation) {
    if (condition) {
        return;
    }
    std::fprintf(stderr, "check failed: %s\n", expectation);
    std::abort();
}
