// Built with ThreadSanitizer, which fails the run on a data race: the progress-line flag is set
// by the sender thread's progress line and tested and cleared by console messages of others; the
// flag of a fatal exit in progress is tested and set by whichever threads meet a fatal error.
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

static pthread_barrier_t fatalStart;

static void* fatalAtOnce(void* arg) {
    pthread_barrier_wait(&fatalStart);
    exitWithMessage(3, "fatal %d\n", int(reinterpret_cast<intptr_t>(arg)));
}

// Two threads meet a fatal error at the same moment: one message at most, the other thread ends
// the process silently, and neither races on the flag (that would end the run with the
// sanitizer's status and report).
TEST(FatalExitFlag, TwoThreadsAtOnce) {
    // The sanitizer's own thread runs by now: the child is started afresh, not forked from here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pthread_barrier_init(&fatalStart, nullptr, 2);
            pthread_t t;
            pthread_create(&t, nullptr, fatalAtOnce, reinterpret_cast<void*>(intptr_t(1)));
            fatalAtOnce(nullptr);
        },
        testing::ExitedWithCode(3), "^(fatal [01]\n)?$");
}
