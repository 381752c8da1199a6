// Built with ThreadSanitizer, which fails the run on a data race: the progress-line flag is set
// by the sender thread's progress line and tested and cleared by console messages of others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include "log/log.h"
#include "stats/stats.h"

// The messages go to /dev/null; the sanitizer's report goes to standard output, and the first
// race ends the run.
extern "C" const char* __tsan_default_options() {
    return "halt_on_error=1:log_path=stdout";
}

static void* progressCounts(void*) {
    for (int i = 0; i < 2000; i++)
        printGroupedCount(uint64_t(i) * 1000);
    return nullptr;
}

TEST(ProgressLineFlag, SetAndClearedFromTwoThreads) {
    fflush(stderr);
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, progressCounts, nullptr), 0);
    for (int i = 0; i < 2000; i++)
        printMessage("message %d\n", i);
    pthread_join(t, nullptr);
    printGroupedCount(5);
    EXPECT_EQ(progressLinePending, 1);
    printMessage("after\n");
    EXPECT_EQ(progressLinePending, 0);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(null);
}
