// The unit test programs' main: GoogleTest's own, and an end marker for the Wine test runner.
//
// Under Wine the exit status that CTest sees is the loader's, and the loader can crash while it
// tears the process down after main has returned; the status alone then cannot tell that crash
// from a failing test. When VOSTREL_TEST_END_FILE names a file, main writes into it the status
// it is about to return and the number of tests that ran, after GoogleTest has written its XML
// report; tests/harness/wine_unit_run.py reads both.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (const char* path = std::getenv("VOSTREL_TEST_END_FILE")) {
        // A marker that cannot be written is missing, and the runner counts the run as failed.
        if (std::FILE* marker = std::fopen(path, "w")) {
            std::fprintf(marker, "status=%d tests=%d\n", status,
                         testing::UnitTest::GetInstance()->test_to_run_count());
            std::fclose(marker);
        }
    }
    return status;
}
