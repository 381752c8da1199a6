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
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log/log.h"
#include "process/process.h"
#include "receiver/receiver_internal.h"

// Slices per write: large writes for the disk, while buffers still come back steadily.
constexpr int WRITE_SLICES = 64;
constexpr size_t WRITE_BYTES = 8 << 20;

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

static void writerFail(RxWriter* w, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

static void noteOpened(RxWriter* w, int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0) {
        w->output.isDevice = S_ISBLK(st.st_mode);
        w->output.syncable = S_ISREG(st.st_mode) || w->output.isDevice;
    }
    w->output.fd = fd;
    w->output.ownsFd = true;
}

// A regular file (or a new one) is written beside its name as NAME.part, opened now so that a
// directory that cannot be written is known before joining anything; the copy under NAME stays
// until the new one is whole. Anything else (a device, a FIFO, /dev/null) is written in place.
static int openOutputFile(RxWriter* w, const char* path) {
    RxOutput* o = &w->output;
    struct stat st;
    bool exists = stat(path, &st) == 0;
    int flags = O_WRONLY | O_CLOEXEC;
    int fd;
    if (!exists || S_ISREG(st.st_mode)) {
        snprintf(o->partName, sizeof o->partName, "%s.part", path);
        o->hadCopy = exists;
        fd = open(o->partName, flags | O_CREAT | O_TRUNC, 0666);
        o->partPending = fd >= 0;
    } else {
        fd = open(path, flags);
    }
    if (fd < 0) {
        printMessage("%scannot open %s for writing: %s\n", rxLinePrefix(), path, strerror(errno));
        return -1;
    }
    noteOpened(w, fd);
    return 0;
}

// A looping receiver's last copy outlives an empty stream: its empty .part must not replace it.
static bool keptThroughEmptyStream(const RxWriter* w) {
    return w->output.keepWhenEmpty && w->queue.bytesWritten.load(std::memory_order_relaxed) == 0;
}

static void discardPart(RxOutput* o) {
    if (o->partPending)
        unlink(o->partName);
    o->partPending = false;
}

int writerPublish(RxWriter* w) {
    RxOutput* o = &w->output;
    if (!o->partPending)
        return 0;
    if (rename(o->partName, o->outputName) < 0) {
        writerFail(w, "cannot rename %s to %s: %s", o->partName, o->outputName, strerror(errno));
        return -1;
    }
    o->partPending = false;
    // The directory entry is flushed too, or a crash could bring back the old copy (or none)
    // although success was reported. A directory that cannot be opened for reading cannot be
    // flushed by anyone; a file system that cannot flush directories says EINVAL.
    char dir[4096];
    snprintf(dir, sizeof dir, "%s", o->outputName);
    char* slash = strrchr(dir, '/');
    if (slash)
        *(slash == dir ? slash + 1 : slash) = '\0';
    int fd = open(slash ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int flushed = fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    close(fd);
    if (flushed != 0) {
        writerFail(w, "cannot flush the directory of %s to stable storage: %s", o->outputName,
                   strerror(flushed));
        return -1;
    }
    return 0;
}

static int openStandardOutput(RxWriter* w) {
    if (isatty(1)) {
        printMessage("%sstandard output is a terminal: give --file PATH or redirect the "
                     "output\n",
                     rxLinePrefix());
        return -1;
    }
    struct stat st;
    if (fstat(1, &st) == 0) {
        w->output.isDevice = S_ISBLK(st.st_mode);
        w->output.syncable = S_ISREG(st.st_mode) || w->output.isDevice;
    }
    w->output.fd = 1;
    w->output.ownsFd = false;
    return 0;
}

// The filter command's words, split as the sender splits its own, in a private copy that the
// caller frees; null after a message when there are none or too many.
static char* filterWords(const char* command, char* argv[PROCESS_ARGV_SIZE]) {
    char* words = strdup(command);
    if (!words || processSplit(words, argv) <= 0) {
        printMessage("%sthe filter command \"%s\" is empty or too long\n", rxLinePrefix(), command);
        free(words);
        return nullptr;
    }
    return words;
}

// Runs the filter from inFd into the output. The parent learns of an exec that failed before
// joining anything, so that a filter that cannot run never costs the sender a receiver.
static pid_t runFilter(const RxWriter* w, char* const argv[], int inFd) {
    // A group of its own, so that the receiver can end it with whatever it started when it gives
    // up: the filter reads only its pipe, never the terminal.
    ChildStart child{argv, inFd, w->output.fd, -1, true, nullptr, true};
    int execError = 0;
    pid_t pid = processStart(&child, &execError);
    if (pid < 0 && execError != 0)
        printMessage("%scannot run the filter %s: %s\n", rxLinePrefix(), argv[0],
                     strerror(execError));
    else if (pid < 0)
        printMessage("%sfork: %s\n", rxLinePrefix(), strerror(errno));
    return pid;
}

static int startFilterCommand(RxWriter* w, const char* command) {
    char* argv[PROCESS_ARGV_SIZE];
    char* words = filterWords(command, argv);
    if (!words)
        return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        printMessage("%spipe: %s\n", rxLinePrefix(), strerror(errno));
        free(words);
        return -1;
    }
    pid_t pid = runFilter(w, argv, fds[0]);
    close(fds[0]);
    free(words);
    if (pid < 0) {
        close(fds[1]);
        return -1;
    }
    w->output.filterFd = fds[1];
    w->output.filterPid = pid;
    w->output.filterGroup = pid;
    w->output.pipeCommand = command;
    processGuardGroup(pid, false);
    return 0;
}

// Opens the kind of output the configuration names and sets its name for the messages; -1 after
// a message, with the status that fits in *exitStatus.
static int openOutput(RxWriter* w, const ReceiverConfig* cfg, int transferNo, int* exitStatus) {
    RxOutput* o = &w->output;
    switch (cfg->outputKind) {
    case RX_OUT_NONE:
        snprintf(o->outputName, sizeof o->outputName, "nothing");
        return 0;
    case RX_OUT_STDOUT:
        snprintf(o->outputName, sizeof o->outputName, "standard output");
        *exitStatus = RX_EXIT_USAGE;
        return openStandardOutput(w);
    default:
        expandName(cfg->outputPath, transferNo, o->outputName, sizeof o->outputName);
        *exitStatus = RX_EXIT_OUTPUT;
        return openOutputFile(w, o->outputName);
    }
}

bool writerRoom(const RxWriter* w, const ReceiverConfig* cfg, uint64_t* room) {
    const RxOutput* o = &w->output;
    struct stat st;
    if (cfg->outputKind != RX_OUT_FILE || o->filterFd >= 0 || o->fd < 0 || fstat(o->fd, &st) < 0)
        return false;
    if (S_ISBLK(st.st_mode))
        return ioctl(o->fd, BLKGETSIZE64, room) == 0;
    struct statvfs fs;
    if (!S_ISREG(st.st_mode) || fstatvfs(o->fd, &fs) < 0)
        return false;
    *room = uint64_t(fs.f_bavail) * fs.f_frsize + uint64_t(st.st_blocks) * 512;
    return true;
}

int writerOpen(RxWriter* w, const ReceiverConfig* cfg, int transferNo, int* exitStatus) {
    sha256Discard(&w->output.sha); // a digest left by an abandoned stream
    w->output = RxOutput{};
    w->queue.state.store(RX_WRITER_IDLE);
    // A keyed sender sends the stream's SHA-256 with its end: every copy is checked against it.
    w->output.hashing = cfg->sha256Mode != RX_SHA_NONE || cfg->keyed;
    w->output.keepPartial = cfg->keepPartial != 0;
    if (w->output.hashing)
        sha256Init(&w->output.sha);
    if (openOutput(w, cfg, transferNo, exitStatus) < 0)
        return -1;
    if (cfg->outputKind == RX_OUT_NONE)
        return 0;
    if (cfg->pipeCommand && startFilterCommand(w, cfg->pipeCommand) < 0) {
        *exitStatus = RX_EXIT_OUTPUT;
        writerClose(w);
        return -1;
    }
    w->output.dropBehind = w->output.ownsFd && w->output.syncable && w->output.filterFd < 0;
    w->output.keepWhenEmpty = cfg->loop && w->output.hadCopy;
    return 0;
}

static void writerFail(RxWriter* w, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static void writerFail(RxWriter* w, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(w->output.error, sizeof w->output.error, fmt, ap);
    va_end(ap);
    w->queue.state.store(RX_WRITER_FAILED, std::memory_order_release);
}

// The filter's end: 0 when it exited with status 0 (or cannot be collected), else -1 after
// recording why.
static int reapFilter(RxWriter* w) {
    ChildEnd end;
    // The id stays until the filter is collected: a thread cancelled in this wait leaves a filter
    // that writerClose must still end.
    int waited = processWait(w->output.filterPid, &end);
    w->output.filterPid = 0;
    if (waited < 0 || processSucceeded(&end))
        return 0;
    if (end.how == CHILD_EXITED)
        writerFail(w, "the filter \"%s\" failed (exit status %d)", w->output.pipeCommand, end.code);
    else
        writerFail(w, "the filter \"%s\" was killed by signal %d", w->output.pipeCommand,
                   end.how == CHILD_SIGNALLED ? end.code : 0);
    return -1;
}

static int writeFailed(RxWriter* w, int err) {
    if (w->output.filterFd < 0) {
        writerFail(w, "cannot write to %s: %s", w->output.outputName, strerror(err));
        return -1;
    }
    close(w->output.filterFd);
    w->output.filterFd = -1;
    if (reapFilter(w) == 0)
        writerFail(w, "the filter \"%s\" stopped reading its input (%s)", w->output.pipeCommand,
                   strerror(err));
    return -1;
}

// Writes every byte of the pieces, resuming after short writes.
static int writeAll(RxWriter* w, iovec* iov, int n) {
    int fd = w->output.filterFd >= 0 ? w->output.filterFd : w->output.fd;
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

// Ends the filter's input and collects it; -1 when it failed (recorded).
static int closeFilter(RxWriter* w) {
    if (w->output.filterFd < 0)
        return 0;
    close(w->output.filterFd);
    w->output.filterFd = -1;
    return reapFilter(w);
}

// Everything written reaches stable storage and leaves the caches; -1 after recording a failure.
static int flushToDisk(RxWriter* w) {
    RxOutput* o = &w->output;
    if (o->syncable && fdatasync(o->fd) < 0) {
        writerFail(w, "cannot flush %s to stable storage: %s", o->outputName, strerror(errno));
        return -1;
    }
    if (o->dropBehind) // the last pieces are on the disk now too
        (void)posix_fadvise(o->fd, off_t(o->dropped), 0, POSIX_FADV_DONTNEED);
    // A device's own cache is flushed by fdatasync; this also pushes out its buffer cache.
    // Refused without privileges, which leaves nothing unwritten.
    if (o->isDevice)
        (void)ioctl(o->fd, BLKFLSBUF, 0);
    return 0;
}

// After the last byte: end the filter, then push everything to stable storage. The copy takes
// its real name only once it is checked (writerPublish).
static void finishOutput(RxWriter* w) {
    if (closeFilter(w) < 0 || flushToDisk(w) < 0)
        return;
    if (w->output.ownsFd) {
        int fd = w->output.fd;
        w->output.fd = -1;
        if (close(fd) < 0) {
            writerFail(w, "cannot close %s: %s", w->output.outputName, strerror(errno));
            return;
        }
    }
    if (w->output.endOfStream && keptThroughEmptyStream(w))
        discardPart(&w->output);
    if (w->output.hashing && sha256Final(&w->output.sha, w->output.digest) < 0) {
        writerFail(w, "cannot compute the SHA-256 of %s", w->output.outputName);
        return;
    }
    w->queue.state.store(RX_WRITER_DONE, std::memory_order_release);
}

// An image of many gigabytes must neither wait in the page cache for one long flush at the end,
// which would hold the sender and every other receiver for its whole length, nor push out
// everything else the machine has cached. So the piece just written starts going to the disk at
// once, and everything before it, once written out, leaves the page cache, whose pages the next
// writes then reuse. Returns -1 after a failed write-out (the disk's error), else 0.
static int writeBehind(RxWriter* w, uint64_t start, uint64_t end) {
    if (!w->output.dropBehind)
        return 0;
    // Whole pages only: a page that the next write fills further is not sent out twice, and the
    // page cache drops only whole pages anyway.
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    uint64_t from = start / page * page, to = end / page * page;
    const unsigned wait =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if ((to > from && sync_file_range(w->output.fd, off64_t(from), off64_t(to - from),
                                      SYNC_FILE_RANGE_WRITE) < 0) ||
        (from > w->output.dropped &&
         sync_file_range(w->output.fd, off64_t(w->output.dropped),
                         off64_t(from - w->output.dropped), wait) < 0)) {
        if (errno == EIO || errno == ENOSPC) {
            writerFail(w, "cannot write to %s: %s", w->output.outputName, strerror(errno));
            return -1;
        }
        w->output.dropBehind = false; // not for this file system: the final flush does it all
        return 0;
    }
    if (from > w->output.dropped) {
        (void)posix_fadvise(w->output.fd, off_t(w->output.dropped), off_t(from - w->output.dropped),
                            POSIX_FADV_DONTNEED);
        w->output.dropped = from;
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
        size_t i = size_t(q % uint64_t(w->queue.count));
        iov[n] = {w->queue.entries[i], w->queue.lengths[i]};
        bytes += w->queue.lengths[i];
        if (w->output.hashing)
            sha256Update(&w->output.sha, w->queue.entries[i], w->queue.lengths[i]);
    }
    if (writeAll(w, iov, n) < 0)
        return from;
    uint64_t before =
        w->queue.bytesWritten.load(std::memory_order_relaxed); // its offset: written from 0
    if (writeBehind(w, before, before + bytes) < 0)
        return from;
    w->queue.bytesWritten.fetch_add(bytes, std::memory_order_relaxed);
    return from + uint64_t(n);
}

// The buffers just written go back on top of the free stack: the receiving thread takes the
// most recently used one first, which is still in the cache when the output keeps up.
static void releaseWritten(RxWriter* w, uint64_t from, uint64_t to) {
    pthread_mutex_lock(&w->queue.mutex);
    for (uint64_t q = from; q < to; q++)
        w->queue.freeStack[w->queue.freeCount.load(std::memory_order_relaxed) + (q - from)] =
            w->queue.entries[size_t(q % uint64_t(w->queue.count))];
    w->queue.freeCount.fetch_add(int(to - from), std::memory_order_release);
    pthread_mutex_unlock(&w->queue.mutex);
    w->queue.written.store(to, std::memory_order_release);
}

static void unlockMutex(void* mutex) {
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
}

static void* writerMain(void* arg) {
    RxWriter* w = static_cast<RxWriter*>(arg);
    for (;;) {
        uint64_t done = w->queue.written.load(std::memory_order_relaxed), q;
        pthread_mutex_lock(&w->queue.mutex);
        // An abandoned writer is cancelled: a cancel in the wait must not leave the lock held.
        pthread_cleanup_push(unlockMutex, &w->queue.mutex);
        while ((q = w->queue.queued.load(std::memory_order_acquire)) == done && !w->queue.closing)
            pthread_cond_wait(&w->queue.cond, &w->queue.mutex);
        pthread_cleanup_pop(0);
        bool ending = w->queue.closing;
        q = w->queue.queued.load(std::memory_order_acquire);
        pthread_mutex_unlock(&w->queue.mutex);
        if (q == done && ending)
            break;
        uint64_t reached = writeQueued(w, done, q);
        if (reached == done)
            return nullptr;
        releaseWritten(w, done, reached);
    }
    finishOutput(w);
    return nullptr;
}

void writerInit(RxWriter* w) {
    pthread_mutex_init(&w->queue.mutex, nullptr);
    pthread_cond_init(&w->queue.cond, nullptr);
}

void writerRelease(RxWriter* w) {
    writerClose(w);
    pthread_mutex_destroy(&w->queue.mutex);
    pthread_cond_destroy(&w->queue.cond);
}

static uint8_t* mapBuffer(size_t bytes) {
    // Pages come when first used: a buffer costs memory only for the slices it really held.
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        exitWithMessage(1, "Out of memory error");
    return static_cast<uint8_t*>(p);
}

// Sizes the queue for the block size and maps its buffers: count entries on the free stack and
// the two spares.
static void allocateQueue(RxQueue* q, size_t bufferBytes, int blockSize) {
    q->capacity = size_t(MAX_BLOCKS_PER_SLICE) * size_t(blockSize);
    // Never less than two of the largest slices, so that a slice always fits in the end.
    q->budget = bufferBytes > 2 * q->capacity ? bufferBytes : 2 * q->capacity;
    // Enough entries for the budget in slices of a usual size (128 blocks), at least four.
    size_t count = bufferBytes / (128 * size_t(blockSize));
    q->count = int(count < 4 ? 4 : count > 4096 ? 4096 : count);
    q->entries = static_cast<uint8_t**>(allocZeroed(size_t(q->count) * sizeof(uint8_t*)));
    q->lengths = static_cast<size_t*>(allocZeroed(size_t(q->count) * sizeof(size_t)));
    q->freeStack = static_cast<uint8_t**>(allocZeroed(size_t(q->count) * sizeof(uint8_t*)));
    q->all = static_cast<uint8_t**>(allocZeroed(size_t(q->count + 2) * sizeof(uint8_t*)));
    for (int i = 0; i < q->count + 2; i++)
        q->all[i] = mapBuffer(q->capacity);
    for (int i = 0; i < q->count; i++)
        q->freeStack[i] = q->all[q->count - 1 - i];
    q->freeCount.store(q->count);
    q->spare[0] = q->all[q->count];
    q->spare[1] = q->all[q->count + 1];
}

// Every position and count of a fresh transfer.
static void resetPositions(RxQueue* q) {
    q->queued.store(0);
    q->written.store(0);
    q->bytesQueued.store(0);
    q->bytesWritten.store(0);
    q->signalled = 0;
    q->closing = false;
}

void writerStart(RxWriter* w, size_t bufferBytes, int blockSize) {
    allocateQueue(&w->queue, bufferBytes, blockSize);
    resetPositions(&w->queue);
    w->queue.state.store(RX_WRITER_RUNNING);
    // Signals belong to the receiving thread, which leaves the sender before the process ends.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    int err = pthread_create(&w->queue.thread, nullptr, writerMain, w);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (err != 0)
        exitWithMessage(1, "%scannot start the writer thread: %s\n", rxLinePrefix(), strerror(err));
    w->queue.threadStarted = true;
}

bool writerHasRoom(const RxWriter* w, size_t len) {
    if (w->queue.freeCount.load(std::memory_order_acquire) == 0)
        return false;
    uint64_t waiting = w->queue.bytesQueued.load(std::memory_order_relaxed) -
                       w->queue.bytesWritten.load(std::memory_order_relaxed);
    // A slice larger than the whole budget still passes once the queue is empty.
    return waiting == 0 || waiting + len <= w->queue.budget;
}

uint8_t* writerExchange(RxWriter* w, uint8_t* full, size_t len) {
    pthread_mutex_lock(&w->queue.mutex);
    int top = w->queue.freeCount.load(std::memory_order_relaxed) - 1;
    uint8_t* fresh = w->queue.freeStack[top];
    w->queue.freeCount.store(top, std::memory_order_relaxed);
    pthread_mutex_unlock(&w->queue.mutex);
    uint64_t q = w->queue.queued.load(std::memory_order_relaxed);
    size_t i = size_t(q % uint64_t(w->queue.count));
    w->queue.entries[i] = full;
    w->queue.lengths[i] = len;
    uint64_t bytes = w->queue.bytesQueued.load(std::memory_order_relaxed) + len;
    w->queue.bytesQueued.store(bytes, std::memory_order_relaxed);
    w->queue.queued.store(q + 1, std::memory_order_release);
    // Woken for a good share of the budget at a time: every wake-up costs both threads a
    // context switch, and the writes grow larger.
    if (bytes - w->queue.signalled >= w->queue.budget / 8)
        writerNudge(w);
    return fresh;
}

void writerNudge(RxWriter* w) {
    uint64_t bytes = w->queue.bytesQueued.load(std::memory_order_relaxed);
    if (!w->queue.threadStarted || bytes == w->queue.signalled)
        return;
    w->queue.signalled = bytes;
    pthread_mutex_lock(&w->queue.mutex);
    pthread_cond_signal(&w->queue.cond);
    pthread_mutex_unlock(&w->queue.mutex);
}

static void closeQueue(RxWriter* w) {
    pthread_mutex_lock(&w->queue.mutex);
    w->queue.closing = true;
    pthread_cond_signal(&w->queue.cond);
    pthread_mutex_unlock(&w->queue.mutex);
}

void writerFinish(RxWriter* w) {
    w->output.endOfStream = true; // read by the thread only after closeQueue's unlock
    if (!w->queue.threadStarted) {
        // No thread (nothing is written): finish on the caller's thread.
        if (w->queue.state.load() == RX_WRITER_IDLE)
            finishOutput(w);
        return;
    }
    closeQueue(w);
}

// Unmaps the buffers and frees the queue's arrays; the thread has ended.
static void releaseQueue(RxQueue* q) {
    if (q->all) {
        for (int i = 0; i < q->count + 2; i++)
            munmap(q->all[i], q->capacity);
        free(q->all);
        free(q->entries);
        free(q->lengths);
        free(q->freeStack);
    }
    q->all = q->entries = q->freeStack = nullptr;
    q->lengths = nullptr;
}

// A filter of a transfer given up has this long to end on SIGTERM before its group is killed.
constexpr int FILTER_STOP_GRACE_MS = 500;

// An output that does not read (a stuck pipe, a filter that never exits) would hold the thread,
// and the program, for ever: the thread is cancelled in whatever write, flush or wait it is
// blocked, and the filter's group, told first, is ended once the thread is gone (closeOutput).
static void stopStuckThread(RxWriter* w) {
    if (w->output.filterGroup > 0)
        (void)kill(-w->output.filterGroup, SIGTERM);
    pthread_cancel(w->queue.thread);
}

void writerAbandon(RxWriter* w) {
    w->output.abandoned = true;
}

// Closes what the transfer still holds open: the filter's input and the output. A filter not
// collected yet, or any of a transfer that did not finish, belongs to a transfer given up: its
// whole group is ended, so that nothing it started stays and holds the output. A file made for a
// transfer that never began is not left behind.
static void closeOutput(RxOutput* o, bool finished) {
    if (o->filterFd >= 0) {
        close(o->filterFd);
        o->filterFd = -1;
    }
    if (o->filterGroup > 0 && (o->filterPid > 0 || !finished))
        (void)processEndGroup(o->filterGroup, o->filterPid, FILTER_STOP_GRACE_MS);
    if (o->filterGroup > 0)
        processGuardGroup(0, false);
    o->filterPid = o->filterGroup = 0;
    if (o->ownsFd && o->fd >= 0)
        close(o->fd);
    o->fd = -1;
    // Nor is an incomplete copy, unless it was asked for and data of it began to arrive.
    // partPending stays set for the report.
    if (o->partPending && (!o->keepPartial || !o->began))
        unlink(o->partName);
}

void writerClose(RxWriter* w) {
    if (w->queue.threadStarted) {
        closeQueue(w);
        if (w->output.abandoned && w->queue.state.load() == RX_WRITER_RUNNING)
            stopStuckThread(w);
        pthread_join(w->queue.thread, nullptr);
        w->queue.threadStarted = false;
    }
    releaseQueue(&w->queue);
    sha256Discard(&w->output.sha);
    closeOutput(&w->output, w->queue.state.load() == RX_WRITER_DONE);
}
