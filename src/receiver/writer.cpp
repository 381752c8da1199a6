// The writer thread: takes the stream from the byte ring and writes it with large writes to the
// output, through the filter command when one is given, then flushes it to stable storage. The
// receiving thread never waits for the disk.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log/log.h"
#include "receiver/receiver_internal.h"

// Largest single write: big enough for the disk, small enough to free ring space steadily.
constexpr size_t WRITE_CHUNK = 4 << 20;
constexpr int FILTER_WORDS = 64;

// The output name with "%n" replaced by the transfer number ("%%" stays a single "%").
static void expandName(const char* pattern, int transferNo, char* out, size_t size) {
    size_t o = 0;
    for (const char* p = pattern; *p && o + 1 < size; p++) {
        if (p[0] == '%' && p[1] == 'n') {
            o += size_t(snprintf(out + o, size - o, "%d", transferNo));
            p++;
        } else if (p[0] == '%' && p[1] == '%') {
            out[o++] = '%';
            p++;
        } else {
            out[o++] = *p;
        }
        if (o >= size)
            o = size - 1;
    }
    out[o] = '\0';
}

static void resetWriter(RxWriter* w) {
    w->ring = nullptr;
    w->size = 0;
    w->produced.store(0);
    w->consumed.store(0);
    w->state.store(RX_WRITER_IDLE);
    w->closing = false;
    w->threadStarted = false;
    w->outFd = -1;
    w->ownsOut = false;
    w->isDevice = false;
    w->syncable = false;
    w->filterFd = -1;
    w->filterPid = 0;
    w->pipeCommand = nullptr;
    w->outputName[0] = '\0';
    w->hashing = false;
    w->error[0] = '\0';
}

static int openOutputFile(RxWriter* w, const char* path) {
    struct stat st;
    bool device = stat(path, &st) == 0 && S_ISBLK(st.st_mode);
    // A device is written in place; anything else is created or truncated.
    int flags = O_WRONLY | O_CLOEXEC | (device ? 0 : O_CREAT | O_TRUNC);
    int fd = open(path, flags, 0666);
    if (fd < 0) {
        printMessage("%s: cannot open %s for writing: %s\n", RECEIVER_NAME, path, strerror(errno));
        return -1;
    }
    if (fstat(fd, &st) == 0) {
        w->isDevice = S_ISBLK(st.st_mode);
        w->syncable = S_ISREG(st.st_mode) || w->isDevice;
    }
    w->outFd = fd;
    w->ownsOut = true;
    return 0;
}

static int openStandardOutput(RxWriter* w) {
    if (isatty(1)) {
        printMessage("%s: standard output is a terminal: give --file PATH or redirect the "
                     "output\n",
                     RECEIVER_NAME);
        return -1;
    }
    struct stat st;
    if (fstat(1, &st) == 0) {
        w->isDevice = S_ISBLK(st.st_mode);
        w->syncable = S_ISREG(st.st_mode) || w->isDevice;
    }
    w->outFd = 1;
    w->ownsOut = false;
    return 0;
}

// Splits the command at spaces, as the sender splits its own filter command.
static int splitWords(char* text, char* argv[FILTER_WORDS]) {
    int n = 0;
    for (char* p = text; *p;) {
        while (*p == ' ')
            *p++ = '\0';
        if (!*p)
            break;
        if (n == FILTER_WORDS - 1)
            return -1;
        argv[n++] = p;
        while (*p && *p != ' ')
            p++;
    }
    argv[n] = nullptr;
    return n;
}

static int startFilterCommand(RxWriter* w, const char* command) {
    char* words = strdup(command);
    char* argv[FILTER_WORDS];
    if (!words || splitWords(words, argv) <= 0) {
        printMessage("%s: the filter command \"%s\" is empty or too long\n", RECEIVER_NAME,
                     command);
        free(words);
        return -1;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        printMessage("%s: pipe: %s\n", RECEIVER_NAME, strerror(errno));
        free(words);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        dup2(w->outFd, 1);
        signal(SIGPIPE, SIG_DFL); // ignored here; a filter expects the default
        execvp(argv[0], argv);
        fprintf(stderr, "%s: cannot run the filter %s: %s\n", RECEIVER_NAME, argv[0],
                strerror(errno));
        _exit(127);
    }
    free(words);
    close(fds[0]);
    if (pid < 0) {
        printMessage("%s: fork: %s\n", RECEIVER_NAME, strerror(errno));
        close(fds[1]);
        return -1;
    }
    w->filterFd = fds[1];
    w->filterPid = pid;
    w->pipeCommand = command;
    return 0;
}

int writerOpen(RxWriter* w, const ReceiverConfig* cfg, int transferNo, int* exitStatus) {
    resetWriter(w);
    w->hashing = cfg->sha256Mode != RX_SHA_NONE;
    sha256Init(&w->sha);
    int opened = 0;
    switch (cfg->outputKind) {
    case RX_OUT_NONE:
        snprintf(w->outputName, sizeof w->outputName, "nothing");
        return 0;
    case RX_OUT_STDOUT:
        snprintf(w->outputName, sizeof w->outputName, "standard output");
        opened = openStandardOutput(w);
        *exitStatus = RX_EXIT_USAGE;
        break;
    default:
        expandName(cfg->outputPath, transferNo, w->outputName, sizeof w->outputName);
        opened = openOutputFile(w, w->outputName);
        *exitStatus = RX_EXIT_OUTPUT;
        break;
    }
    if (opened < 0)
        return -1;
    if (cfg->pipeCommand && startFilterCommand(w, cfg->pipeCommand) < 0) {
        *exitStatus = RX_EXIT_OUTPUT;
        writerClose(w);
        return -1;
    }
    return 0;
}

static void writerFail(RxWriter* w, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static void writerFail(RxWriter* w, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(w->error, sizeof w->error, fmt, ap);
    va_end(ap);
    w->state.store(RX_WRITER_FAILED, std::memory_order_release);
}

// The filter's end: 0 when it exited with status 0, else -1 after recording why.
static int reapFilter(RxWriter* w) {
    int status = 0;
    pid_t pid = w->filterPid;
    w->filterPid = 0;
    if (waitpid(pid, &status, 0) < 0)
        return 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    if (WIFEXITED(status))
        writerFail(w, "the filter \"%s\" failed (exit status %d)", w->pipeCommand,
                   WEXITSTATUS(status));
    else
        writerFail(w, "the filter \"%s\" was killed by signal %d", w->pipeCommand,
                   WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return -1;
}

static int writeAll(RxWriter* w, const uint8_t* p, size_t n) {
    int fd = w->filterFd >= 0 ? w->filterFd : w->outFd;
    while (n > 0) {
        ssize_t done = write(fd, p, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            int err = done < 0 ? errno : EIO;
            if (w->filterFd >= 0) {
                close(w->filterFd);
                w->filterFd = -1;
                if (reapFilter(w) < 0)
                    return -1;
                writerFail(w, "the filter \"%s\" stopped reading its input (%s)", w->pipeCommand,
                           strerror(err));
            } else {
                writerFail(w, "cannot write to %s: %s", w->outputName, strerror(err));
            }
            return -1;
        }
        p += done;
        n -= size_t(done);
    }
    return 0;
}

// After the last byte: end the filter, then push everything to stable storage.
static void finishOutput(RxWriter* w) {
    if (w->filterFd >= 0) {
        close(w->filterFd);
        w->filterFd = -1;
        if (reapFilter(w) < 0)
            return;
    }
    if (w->syncable && fdatasync(w->outFd) < 0) {
        writerFail(w, "cannot flush %s to stable storage: %s", w->outputName, strerror(errno));
        return;
    }
    // A device's own cache is flushed by fdatasync; this also pushes out its buffer cache.
    // Refused without privileges, which leaves nothing unwritten.
    if (w->isDevice)
        (void)ioctl(w->outFd, BLKFLSBUF, 0);
    if (w->ownsOut) {
        int fd = w->outFd;
        w->outFd = -1;
        if (close(fd) < 0) {
            writerFail(w, "cannot close %s: %s", w->outputName, strerror(errno));
            return;
        }
    }
    if (w->hashing)
        sha256Final(&w->sha, w->digest);
    w->state.store(RX_WRITER_DONE, std::memory_order_release);
}

static void* writerMain(void* arg) {
    RxWriter* w = static_cast<RxWriter*>(arg);
    for (;;) {
        uint64_t c = w->consumed.load(std::memory_order_relaxed), p;
        pthread_mutex_lock(&w->mutex);
        while ((p = w->produced.load(std::memory_order_acquire)) == c && !w->closing)
            pthread_cond_wait(&w->cond, &w->mutex);
        bool ending = w->closing;
        p = w->produced.load(std::memory_order_acquire);
        pthread_mutex_unlock(&w->mutex);
        if (p == c && ending)
            break;
        size_t off = size_t(c % w->size);
        size_t n = size_t(p - c);
        if (n > w->size - off)
            n = w->size - off;
        if (n > WRITE_CHUNK)
            n = WRITE_CHUNK;
        if (w->hashing)
            sha256Update(&w->sha, w->ring + off, n);
        if (writeAll(w, w->ring + off, n) < 0)
            return nullptr;
        w->consumed.store(c + n, std::memory_order_release);
    }
    finishOutput(w);
    return nullptr;
}

void writerStart(RxWriter* w, size_t bufferBytes, int blockSize) {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t minimum = 2 * size_t(MAX_BLOCKS_PER_SLICE) * size_t(blockSize);
    size_t size = bufferBytes > minimum ? bufferBytes : minimum;
    size = (size + page - 1) / page * page;
    // Populated at once: faulting the pages in one by one on the receiving thread costs more.
    void* ring = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (ring == MAP_FAILED)
        exitWithMessage(1, "Out of memory error");
    w->ring = static_cast<uint8_t*>(ring);
    w->size = size;
    w->produced.store(0);
    w->consumed.store(0);
    w->signalled = 0;
    w->closing = false;
    pthread_mutex_init(&w->mutex, nullptr);
    pthread_cond_init(&w->cond, nullptr);
    w->state.store(RX_WRITER_RUNNING);
    // Signals belong to the receiving thread, which leaves the sender before the process ends.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    int err = pthread_create(&w->thread, nullptr, writerMain, w);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (err != 0)
        exitWithMessage(1, "%s: cannot start the writer thread: %s\n", RECEIVER_NAME,
                        strerror(err));
    w->threadStarted = true;
}

size_t writerRoom(const RxWriter* w) {
    uint64_t used =
        w->produced.load(std::memory_order_relaxed) - w->consumed.load(std::memory_order_acquire);
    return w->size - size_t(used);
}

void writerPut(RxWriter* w, const uint8_t* data, size_t len) {
    uint64_t p = w->produced.load(std::memory_order_relaxed);
    size_t off = size_t(p % w->size);
    size_t first = len < w->size - off ? len : w->size - off;
    memcpy(w->ring + off, data, first);
    memcpy(w->ring, data + first, len - first);
    w->produced.store(p + len, std::memory_order_release);
    // Woken for a good share of the ring at a time: every wake-up costs both threads a context
    // switch, and the writes grow larger.
    if (p + len - w->signalled >= w->size / 8)
        writerNudge(w);
}

void writerNudge(RxWriter* w) {
    uint64_t p = w->produced.load(std::memory_order_relaxed);
    if (!w->threadStarted || p == w->signalled)
        return;
    w->signalled = p;
    pthread_mutex_lock(&w->mutex);
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->mutex);
}

void writerFinish(RxWriter* w) {
    if (!w->threadStarted) {
        // No thread (nothing is written): finish on the caller's thread.
        if (w->state.load() == RX_WRITER_IDLE)
            finishOutput(w);
        return;
    }
    pthread_mutex_lock(&w->mutex);
    w->closing = true;
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->mutex);
}

void writerClose(RxWriter* w) {
    if (w->threadStarted) {
        writerFinish(w);
        pthread_join(w->thread, nullptr);
        pthread_mutex_destroy(&w->mutex);
        pthread_cond_destroy(&w->cond);
        w->threadStarted = false;
    }
    if (w->ring)
        munmap(w->ring, w->size);
    w->ring = nullptr;
    if (w->filterFd >= 0) {
        close(w->filterFd);
        w->filterFd = -1;
    }
    if (w->filterPid > 0)
        waitpid(w->filterPid, nullptr, 0);
    w->filterPid = 0;
    if (w->ownsOut && w->outFd >= 0)
        close(w->outFd);
    w->outFd = -1;
}
