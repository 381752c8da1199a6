// Console messages, the fatal exit and the log file; every thread calls these without a lock.
#include "log/log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

// Messages for standard error end a pending progress line first and then format straight to the
// stream; the fatal one goes on to exit, so exit handlers still run. logLine leaves that flag
// alone and stamps local wall-clock time, while the two monotonic readers serve interval
// arithmetic. The descriptor guard depends on its ascending loop and on nullStandardDescriptor.
std::atomic<int> progressLinePending{0};
std::atomic<int> fatalInProgress{0};
std::atomic<int> exitReason{EXIT_REASON_NONE};
FILE* globalLogFile = nullptr;

static void endProgressLine() {
    // The exchange tests and clears in one step, so of several threads printing at once only one
    // writes the newline.
    if (progressLinePending.exchange(0, std::memory_order_relaxed))
        fputc('\n', stderr);
}

void exitWithMessage(int status, const char* fmt, ...) {
    // A second fatal path (another thread, or code run by exit handlers) must not print over
    // the first message nor run the handlers again.
    if (fatalInProgress.exchange(1))
        _exit(status);
    endProgressLine();
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    exit(status);
}

void exitWithSystemError(const char* what) {
    perror(what);
    exit(1);
}

int printMessage(const char* fmt, ...) {
    endProgressLine();
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(stderr, fmt, ap);
    va_end(ap);
    return n;
}

int logLine(FILE* stream, const char* fmt, ...) {
    if (!stream)
        return -1;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm local;
    time_t secs = tv.tv_sec;
    // localtime_r fills the caller's struct; localtime would share one static buffer between
    // threads.
    localtime_r(&secs, &local);
    char clock[16];
    strftime(clock, sizeof clock, "%H:%M:%S", &local);
    fprintf(stream, "%s.%06ld ", clock, (long)tv.tv_usec);
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(stream, fmt, ap);
    va_end(ap);
    fflush(stream);
    return n;
}

void systemLog(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsyslog(LOG_INFO, fmt, ap);
    va_end(ap);
}

void openSystemLog() {
    openlog("vendrak", LOG_PID | LOG_NDELAY, LOG_SYSLOG);
}

int nullStandardDescriptor(int fd) {
    int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0)
        return -1;
    // With fd closed and the lowest free number, open returns fd itself, and closing it would undo
    // the work.
    if (null != fd) {
        dup2(null, fd);
        close(null);
    }
    return 0;
}

void guardStandardDescriptors() {
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            (void)nullStandardDescriptor(fd);
}

void closeOnExec(FILE* stream) {
    if (stream)
        (void)fcntl(fileno(stream), F_SETFD, FD_CLOEXEC);
}

void* allocZeroed(size_t size) {
    // calloc may answer null for a size of zero; asking for one byte keeps null meaning
    // exhaustion.
    void* p = calloc(1, size ? size : 1);
    if (!p)
        exitWithMessage(1, "Out of memory error");
    return p;
}

int64_t monotonicMicroseconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widening comes before the multiplication, so a narrow time_t cannot overflow; 2 s and 5999
    // ns give 2000005.
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t monotonicMilliseconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
