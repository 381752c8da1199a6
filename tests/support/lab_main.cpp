// Test main: the whole test process lives in a private network namespace before any test runs,
// so no test can reach the machine's real interfaces.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/lab.h"

int main(int argc, char** argv) {
    if (!labEnterPrivateNetwork())
        return 2;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
