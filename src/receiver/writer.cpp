// The writer thread: takes complete slices from the queue and writes them, many per call, to the
// output, through the filter command when one is given, then flushes it to stable storage. The
// receiving thread never waits for the disk, and no slice is copied on its way.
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
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log/log.h"
#include "receiver/receiver_internal.h"

// Slices per write: large writes for the disk, while buffers still come back steadily.
constexpr int WRITE_SLICES = 64;
constexpr size_t WRITE_BYTES = 8 << 20;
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
    w->count = 0;
    w->capacity = 0;
    w->entries = nullptr;
    w->lengths = nullptr;
    w->freeStack = nullptr;
    w->freeCount.store(0);
    w->spare[0] = w->spare[1] = nullptr;
    w->all = nullptr;
    w->budget = 0;
    w->queued.store(0);
    w->written.store(0);
    w->bytesQueued.store(0);
    w->bytesWritten.store(0);
    w->signalled = 0;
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
    w->partName[0] = '\0';
    w->partPending = false;
    w->keepPartial = false;
    w->abandoned = false;
    w->truncatePending = false;
    w->created = false;
    w->endOfStream = false;
    w->dropBehind = false;
    w->dropped = 0;
    w->hashing = false;
    w->error[0] = '\0';
}

static void writerFail(RxWriter* w, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

static void noteOpened(RxWriter* w, int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0) {
        w->isDevice = S_ISBLK(st.st_mode);
        w->syncable = S_ISREG(st.st_mode) || w->isDevice;
        w->truncatePending = S_ISREG(st.st_mode) && !w->partPending;
    }
    w->outFd = fd;
    w->ownsOut = true;
}

// A regular file (or a new one) is written beside its name as NAME.part, opened now so that a
// directory that cannot be written is known before joining anything; the copy under NAME stays
// until the new one is whole. Anything else (a device, a FIFO, /dev/null) is written in place.
static int openOutputFile(RxWriter* w, const char* path) {
    struct stat st;
    bool exists = stat(path, &st) == 0;
    int flags = O_WRONLY | O_CLOEXEC;
    int fd;
    if (!exists || S_ISREG(st.st_mode)) {
        snprintf(w->partName, sizeof w->partName, "%s.part", path);
        fd = open(w->partName, flags | O_CREAT | O_TRUNC, 0666);
        w->partPending = fd >= 0;
    } else {
        fd = open(path, flags);
    }
    if (fd < 0) {
        printMessage("%s: cannot open %s for writing: %s\n", RECEIVER_NAME, path, strerror(errno));
        return -1;
    }
    noteOpened(w, fd);
    return 0;
}

// The flushed copy takes the real name; the directory entry is flushed too, or a crash could
// bring back the old copy (or none) although success was reported.
static int publishPart(RxWriter* w) {
    if (!w->partPending)
        return 0;
    if (rename(w->partName, w->outputName) < 0) {
        writerFail(w, "cannot rename %s to %s: %s", w->partName, w->outputName, strerror(errno));
        return -1;
    }
    w->partPending = false;
    char dir[4096];
    snprintf(dir, sizeof dir, "%s", w->outputName);
    char* slash = strrchr(dir, '/');
    if (slash)
        *(slash == dir ? slash + 1 : slash) = '\0';
    int fd = open(slash ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);
        close(fd);
    }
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
    // The exec's outcome comes back through `report`: closed by a successful exec, or carrying
    // the error, so that a filter that cannot run is known before joining anything.
    int fds[2], report[2];
    if (pipe2(fds, O_CLOEXEC) < 0 || pipe2(report, O_CLOEXEC) < 0) {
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
        int err = errno;
        (void)!write(report[1], &err, sizeof err);
        _exit(127);
    }
    close(fds[0]);
    close(report[1]);
    int err = 0;
    ssize_t got;
    while ((got = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (pid < 0 || got == ssize_t(sizeof err)) {
        if (pid < 0)
            printMessage("%s: fork: %s\n", RECEIVER_NAME, strerror(errno));
        else
            printMessage("%s: cannot run the filter %s: %s\n", RECEIVER_NAME, argv[0],
                         strerror(err));
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        close(fds[1]);
        free(words);
        return -1;
    }
    free(words);
    w->filterFd = fds[1];
    w->filterPid = pid;
    w->pipeCommand = command;
    return 0;
}

int writerOpen(RxWriter* w, const ReceiverConfig* cfg, int transferNo, int* exitStatus) {
    resetWriter(w);
    w->hashing = cfg->sha256Mode != RX_SHA_NONE;
    w->keepPartial = cfg->keepPartial != 0;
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
    w->dropBehind = w->ownsOut && w->syncable && w->filterFd < 0;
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

static int writeFailed(RxWriter* w, int err) {
    if (w->filterFd < 0) {
        writerFail(w, "cannot write to %s: %s", w->outputName, strerror(err));
        return -1;
    }
    close(w->filterFd);
    w->filterFd = -1;
    if (reapFilter(w) == 0)
        writerFail(w, "the filter \"%s\" stopped reading its input (%s)", w->pipeCommand,
                   strerror(err));
    return -1;
}

// Writes every byte of the pieces, resuming after short writes.
static int writeAll(RxWriter* w, iovec* iov, int n) {
    int fd = w->filterFd >= 0 ? w->filterFd : w->outFd;
    while (n > 0) {
        ssize_t done = writev(fd, iov, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return writeFailed(w, done < 0 ? errno : EIO);
        while (n > 0 && size_t(done) >= iov->iov_len) {
            done -= ssize_t(iov->iov_len);
            iov++, n--;
        }
        if (n > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + done;
            iov->iov_len -= size_t(done);
        }
    }
    return 0;
}

// Empties a file output before the transfer's first byte (or its end, for an empty stream).
static int truncateOnce(RxWriter* w) {
    if (!w->truncatePending)
        return 0;
    w->truncatePending = false;
    if (ftruncate(w->outFd, 0) < 0) {
        writerFail(w, "cannot truncate %s: %s", w->outputName, strerror(errno));
        return -1;
    }
    return 0;
}

// After the last byte: end the filter, then push everything to stable storage.
static void finishOutput(RxWriter* w) {
    // An empty stream empties the file too; a transfer ended before its end leaves it as it was.
    if (w->endOfStream && truncateOnce(w) < 0)
        return;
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
    if (w->dropBehind) // the last pieces are on the disk now too
        (void)posix_fadvise(w->outFd, off_t(w->dropped), 0, POSIX_FADV_DONTNEED);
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
    if (w->endOfStream && publishPart(w) < 0)
        return;
    if (w->hashing)
        sha256Final(&w->sha, w->digest);
    w->state.store(RX_WRITER_DONE, std::memory_order_release);
}

// An image of many gigabytes must neither wait in the page cache for one long flush at the end,
// which would hold the sender and every other receiver for its whole length, nor push out
// everything else the machine has cached. So the piece just written starts going to the disk at
// once, and everything before it, once written out, leaves the page cache, whose pages the next
// writes then reuse. Returns -1 after a failed write-out (the disk's error), else 0.
static int writeBehind(RxWriter* w, uint64_t start, uint64_t end) {
    if (!w->dropBehind)
        return 0;
    // Whole pages only: a page that the next write fills further is not sent out twice, and the
    // page cache drops only whole pages anyway.
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    uint64_t from = start / page * page, to = end / page * page;
    const unsigned wait =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if ((to > from &&
         sync_file_range(w->outFd, off64_t(from), off64_t(to - from), SYNC_FILE_RANGE_WRITE) < 0) ||
        (from > w->dropped &&
         sync_file_range(w->outFd, off64_t(w->dropped), off64_t(from - w->dropped), wait) < 0)) {
        if (errno == EIO || errno == ENOSPC) {
            writerFail(w, "cannot write to %s: %s", w->outputName, strerror(errno));
            return -1;
        }
        w->dropBehind = false; // not for this file system: the final flush does it all
        return 0;
    }
    if (from > w->dropped) {
        (void)posix_fadvise(w->outFd, off_t(w->dropped), off_t(from - w->dropped),
                            POSIX_FADV_DONTNEED);
        w->dropped = from;
    }
    return 0;
}

// Writes the queued slices from position `from` to `to`, as many per call as fit; returns the
// position reached (from again after a failure).
static uint64_t writeQueued(RxWriter* w, uint64_t from, uint64_t to) {
    iovec iov[WRITE_SLICES];
    int n = 0;
    size_t bytes = 0;
    for (uint64_t q = from; q < to && n < WRITE_SLICES && bytes < WRITE_BYTES; q++, n++) {
        size_t i = size_t(q % uint64_t(w->count));
        iov[n] = {w->entries[i], w->lengths[i]};
        bytes += w->lengths[i];
        if (w->hashing)
            sha256Update(&w->sha, w->entries[i], w->lengths[i]);
    }
    if (writeAll(w, iov, n) < 0)
        return from;
    uint64_t before = w->bytesWritten.load(std::memory_order_relaxed); // its offset: written from 0
    if (writeBehind(w, before, before + bytes) < 0)
        return from;
    w->bytesWritten.fetch_add(bytes, std::memory_order_relaxed);
    return from + uint64_t(n);
}

// The buffers just written go back on top of the free stack: the receiving thread takes the
// most recently used one first, which is still in the cache when the output keeps up.
static void releaseWritten(RxWriter* w, uint64_t from, uint64_t to) {
    pthread_mutex_lock(&w->mutex);
    for (uint64_t q = from; q < to; q++)
        w->freeStack[w->freeCount.load(std::memory_order_relaxed) + (q - from)] =
            w->entries[size_t(q % uint64_t(w->count))];
    w->freeCount.fetch_add(int(to - from), std::memory_order_release);
    pthread_mutex_unlock(&w->mutex);
    w->written.store(to, std::memory_order_release);
}

static void unlockMutex(void* mutex) {
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
}

static void* writerMain(void* arg) {
    RxWriter* w = static_cast<RxWriter*>(arg);
    for (;;) {
        uint64_t done = w->written.load(std::memory_order_relaxed), q;
        pthread_mutex_lock(&w->mutex);
        // An abandoned writer is cancelled: a cancel in the wait must not leave the lock held.
        pthread_cleanup_push(unlockMutex, &w->mutex);
        while ((q = w->queued.load(std::memory_order_acquire)) == done && !w->closing)
            pthread_cond_wait(&w->cond, &w->mutex);
        pthread_cleanup_pop(0);
        bool ending = w->closing;
        q = w->queued.load(std::memory_order_acquire);
        pthread_mutex_unlock(&w->mutex);
        if (q == done && ending)
            break;
        if (truncateOnce(w) < 0)
            return nullptr;
        uint64_t reached = writeQueued(w, done, q);
        if (reached == done)
            return nullptr;
        releaseWritten(w, done, reached);
    }
    finishOutput(w);
    return nullptr;
}

static uint8_t* mapBuffer(size_t bytes) {
    // Pages come when first used: a buffer costs memory only for the slices it really held.
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        exitWithMessage(1, "Out of memory error");
    return static_cast<uint8_t*>(p);
}

void writerStart(RxWriter* w, size_t bufferBytes, int blockSize) {
    w->capacity = size_t(MAX_BLOCKS_PER_SLICE) * size_t(blockSize);
    // Never less than two of the largest slices, so that a slice always fits in the end.
    w->budget = bufferBytes > 2 * w->capacity ? bufferBytes : 2 * w->capacity;
    // Enough entries for the budget in slices of a usual size (128 blocks), at least four.
    size_t count = bufferBytes / (128 * size_t(blockSize));
    w->count = int(count < 4 ? 4 : count > 4096 ? 4096 : count);
    w->entries = static_cast<uint8_t**>(allocZeroed(size_t(w->count) * sizeof(uint8_t*)));
    w->lengths = static_cast<size_t*>(allocZeroed(size_t(w->count) * sizeof(size_t)));
    w->freeStack = static_cast<uint8_t**>(allocZeroed(size_t(w->count) * sizeof(uint8_t*)));
    w->all = static_cast<uint8_t**>(allocZeroed(size_t(w->count + 2) * sizeof(uint8_t*)));
    for (int i = 0; i < w->count + 2; i++)
        w->all[i] = mapBuffer(w->capacity);
    for (int i = 0; i < w->count; i++)
        w->freeStack[i] = w->all[w->count - 1 - i];
    w->freeCount.store(w->count);
    w->spare[0] = w->all[w->count];
    w->spare[1] = w->all[w->count + 1];
    w->queued.store(0);
    w->written.store(0);
    w->bytesQueued.store(0);
    w->bytesWritten.store(0);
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

bool writerHasRoom(const RxWriter* w, size_t len) {
    if (w->freeCount.load(std::memory_order_acquire) == 0)
        return false;
    uint64_t waiting = w->bytesQueued.load(std::memory_order_relaxed) -
                       w->bytesWritten.load(std::memory_order_relaxed);
    // A slice larger than the whole budget still passes once the queue is empty.
    return waiting == 0 || waiting + len <= w->budget;
}

uint8_t* writerExchange(RxWriter* w, uint8_t* full, size_t len) {
    pthread_mutex_lock(&w->mutex);
    int top = w->freeCount.load(std::memory_order_relaxed) - 1;
    uint8_t* fresh = w->freeStack[top];
    w->freeCount.store(top, std::memory_order_relaxed);
    pthread_mutex_unlock(&w->mutex);
    uint64_t q = w->queued.load(std::memory_order_relaxed);
    size_t i = size_t(q % uint64_t(w->count));
    w->entries[i] = full;
    w->lengths[i] = len;
    uint64_t bytes = w->bytesQueued.load(std::memory_order_relaxed) + len;
    w->bytesQueued.store(bytes, std::memory_order_relaxed);
    w->queued.store(q + 1, std::memory_order_release);
    // Woken for a good share of the budget at a time: every wake-up costs both threads a
    // context switch, and the writes grow larger.
    if (bytes - w->signalled >= w->budget / 8)
        writerNudge(w);
    return fresh;
}

void writerNudge(RxWriter* w) {
    uint64_t bytes = w->bytesQueued.load(std::memory_order_relaxed);
    if (!w->threadStarted || bytes == w->signalled)
        return;
    w->signalled = bytes;
    pthread_mutex_lock(&w->mutex);
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->mutex);
}

static void closeQueue(RxWriter* w) {
    pthread_mutex_lock(&w->mutex);
    w->closing = true;
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->mutex);
}

void writerFinish(RxWriter* w) {
    w->endOfStream = true; // read by the thread only after closeQueue's unlock
    if (!w->threadStarted) {
        // No thread (nothing is written): finish on the caller's thread.
        if (w->state.load() == RX_WRITER_IDLE)
            finishOutput(w);
        return;
    }
    closeQueue(w);
}

// An output that does not read (a stuck pipe, a filter that never exits) would hold the thread,
// and the program, for ever: the filter is killed, which fails a write into its pipe, and the
// thread is cancelled in whatever write, flush or wait it is blocked.
static void stopStuckThread(RxWriter* w) {
    if (w->filterPid > 0)
        kill(w->filterPid, SIGKILL);
    pthread_cancel(w->thread);
}

// A filter given its end of input has this long to exit before it is killed: one that never
// ends (or ignores its input) must not hold the program.
constexpr int FILTER_EXIT_GRACE_MS = 5000;

static void reapOrKill(pid_t pid) {
    for (int waited = 0; waited < FILTER_EXIT_GRACE_MS; waited += 10) {
        pid_t done = waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

void writerAbandon(RxWriter* w) {
    w->abandoned = true;
}

void writerClose(RxWriter* w) {
    if (w->threadStarted) {
        closeQueue(w);
        if (w->abandoned && w->state.load() == RX_WRITER_RUNNING)
            stopStuckThread(w);
        pthread_join(w->thread, nullptr);
        pthread_mutex_destroy(&w->mutex);
        pthread_cond_destroy(&w->cond);
        w->threadStarted = false;
    }
    if (w->all) {
        for (int i = 0; i < w->count + 2; i++)
            munmap(w->all[i], w->capacity);
        free(w->all);
        free(w->entries);
        free(w->lengths);
        free(w->freeStack);
    }
    w->all = w->entries = w->freeStack = nullptr;
    w->lengths = nullptr;
    if (w->filterFd >= 0) {
        close(w->filterFd);
        w->filterFd = -1;
    }
    if (w->filterPid > 0)
        reapOrKill(w->filterPid);
    w->filterPid = 0;
    if (w->ownsOut && w->outFd >= 0)
        close(w->outFd);
    w->outFd = -1;
    // A file made for a transfer that never began is not left behind.
    if (w->created && w->truncatePending)
        unlink(w->outputName);
    w->created = w->truncatePending = false;
    // Nor is an incomplete copy, unless it was asked for. partPending stays set for the report.
    if (w->partPending && !w->keepPartial)
        unlink(w->partName);
}
