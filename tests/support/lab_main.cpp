// Test main: the whole test process lives in a private network namespace before any test runs,
// so no test can reach the machine's real interfaces.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/lab.h"

// A death-test child ends inside the test body, so what the test itself still holds looks
// leaked to LeakSanitizer; its check is turned off there and only there. Whether this process is
// such a child is asked at exit, before the test framework's own state is destroyed (this
// handler is registered after it, so it runs first).
static bool inDeathTestChild = false;

static void noteDeathTestChild() {
    inDeathTestChild = testing::internal::InDeathTestChild();
}

extern "C" int __lsan_is_turned_off() {
    return inDeathTestChild;
}

int main(int argc, char** argv) {
    if (!labEnterPrivateNetwork())
        return 2;
    testing::InitGoogleTest(&argc, argv);
    atexit(noteDeathTestChild);
    return RUN_ALL_TESTS();
}
