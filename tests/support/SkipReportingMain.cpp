// The entry of every unit test executable: GoogleTest's own, except for how it ends.
//
// GoogleTest ends with status 0 when a test was skipped, so CTest would count a case that
// could not run here as passed. This entry ends with kSkippedExitCode instead when no test
// failed and one or more were skipped (CTest's SKIP_RETURN_CODE on every unit test, see
// tests/CMakeLists.txt), after one "skipped: SUITE.NAME: REASON" line for each of them, so
// that the summary counts the executable as skipped and the reasons can be found in its
// output.
#include <gtest/gtest.h>

#include <cstdio>

namespace {

constexpr int kSkippedExitCode = 77;

// Prints one line for each skipped test of the run, with the message it was skipped with.
void PrintSkippedTests(const testing::UnitTest& run) {
    for (int suiteIndex = 0; suiteIndex < run.total_test_suite_count(); ++suiteIndex) {
        const testing::TestSuite& suite = *run.GetTestSuite(suiteIndex);
        for (int testIndex = 0; testIndex < suite.total_test_count(); ++testIndex) {
            const testing::TestInfo& test = *suite.GetTestInfo(testIndex);
            const testing::TestResult& result = *test.result();
            if (!result.Skipped()) {
                continue;
            }
            const char* reason = "";
            for (int part = 0; part < result.total_part_count(); ++part) {
                if (result.GetTestPartResult(part).skipped()) {
                    reason = result.GetTestPartResult(part).message();
                }
            }
            std::printf("skipped: %s.%s: %s\n", suite.name(), test.name(), reason);
        }
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    if (status != 0 || run.skipped_test_count() == 0) {
        return status;
    }
    PrintSkippedTests(run);
    return kSkippedExitCode;
}
