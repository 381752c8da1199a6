// The input: a file, a device or standard input, optionally through a filter process, copied
// into the data ring by the main thread.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "config/config.h"
#include "log/log.h"
#include "pipeline/pipeline.h"
#include "process/process.h"

int openInput(const SourceSpec* source) {
    if (!source->fileName)
        return 0;
    int fd = open(source->fileName, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd < 0)
        exitWithMessage(1, "Could not open file %s: %s\n", source->fileName, strerror(errno));
    return fd;
}

bool inputLength(const SourceSpec* source, int fd, uint64_t* length) {
    struct stat st;
    if (!source->fileName || source->pipeCommand || fstat(fd, &st) < 0)
        return false;
    if (S_ISREG(st.st_mode)) {
        *length = uint64_t(st.st_size);
        return true;
    }
    return S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, length) == 0;
}

void checkInput(const SourceSpec* source) {
    if (!source->fileName)
        return;
    // O_NONBLOCK: a FIFO is only probed here; the transfer opens it for good and waits there.
    int fd = open(source->fileName, O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        exitWithMessage(1, "Could not open file %s: %s\n", source->fileName, strerror(errno));
    close(fd);
}

char* splitCommand(const char* text, char* argv[FILTER_ARGS]) {
    char* copy = strdup(text);
    if (!copy)
        exitWithMessage(1, "Out of memory error");
    if (processSplit(copy, argv) < 0)
        exitWithMessage(1, "Too many arguments for pipe command\n");
    return copy;
}

// The filter's own report of a program it cannot run; its parent later says "died with code 1".
static void execFailed(const char* program, int err) {
    exitWithMessage(1, "exec %s: %s\n", program, strerror(err));
}

// A filter that reads the terminal stays in the sender's group: a background group that reads it
// would be stopped. Any other runs in a group of its own, which the sender ends as a whole when
// it gives up or is ended itself, so that nothing it started is left running.
pid_t spawnFilter(int inFd, int outFd, char* const argv[], int closeFd) {
    bool ownGroup = !isatty(inFd);
    ChildStart child{argv, inFd, outFd, closeFd, false, execFailed, ownGroup};
    int execError = 0;
    pid_t pid = processStart(&child, &execError);
    if (pid < 0)
        perror("fork");
    else if (ownGroup)
        processGuardGroup(pid, true);
    return pid;
}

int startFilter(const SourceSpec* source, int inFd, pid_t* pid) {
    *pid = 0;
    if (!source->pipeCommand)
        return inFd;
    char* argv[FILTER_ARGS];
    char* words = splitCommand(source->pipeCommand, argv);
    int fds[2];
    // Close-on-exec: only the child's own copies, moved onto 0 and 1, survive its exec.
    if (pipe2(fds, O_CLOEXEC) < 0)
        exitWithSystemError("pipe");
    *pid = spawnFilter(inFd, fds[1], argv, fds[0]);
    close(fds[1]);
    free(words);
    return fds[0];
}

// Prints an unclean end of the child; returns 0 for a clean one, else its code or 1.
static int describeChildEnd(const ChildEnd* end, const char* name) {
    if (processSucceeded(end))
        return 0;
    if (end->how == CHILD_EXITED) {
        printMessage("%s process died with code %d\n", name, end->code);
        return end->code;
    }
    if (end->how == CHILD_SIGNALLED)
        printMessage("%s process caught signal %d\n", name, end->code);
    else
        printMessage("%s process did not cleanly exit\n", name);
    return 1;
}

int reportChildStatus(pid_t pid, const char* name) {
    ChildEnd end;
    int waited = processWait(pid, &end);
    processGuardGroup(0, false);
    if (waited < 0)
        return 0;
    return describeChildEnd(&end, name);
}

// Waits until fd has data (or its end) to read. Returns false when the sender has ended the
// free-space ring meanwhile: with every receiver gone, an idle pipe or terminal must not keep
// the program waiting for input that nobody will receive.
static bool waitForInput(DataRing* ring, int fd) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int n = poll(&p, 1, 200);
        if (n != 0)
            return true; // readable, hung up, or a poll error that the read will report
        if (ring->freeMemRing->ended.load())
            return false;
    }
}

// A file or device shorter than its known length: the receivers must never take what was sent
// for the whole stream, so no end is marked, and keyed receivers learn why at once.
[[noreturn]] static void inputEndedEarly(const DataRing* ring) {
    exitReason = EXIT_REASON_INPUT_SHORT;
    exitWithMessage(1, "The input ended early: %llu of %llu bytes\n",
                    (unsigned long long)ring->inputRead, (unsigned long long)ring->inputLength);
}

// The stream ends at the length the input had at the start even when the file grew since: keyed
// receivers were told that length, and a file appended to while it is read has no other end
// that every receiver can check.
static void noteGrowth(const DataRing* ring, int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > ring->inputLength)
        printMessage("The input grew while it was read: the stream ends at its length at the "
                     "start, %llu bytes\n",
                     (unsigned long long)ring->inputLength);
}

// A read of at most n bytes that stops at the known length.
static uint32_t limitToLength(const DataRing* ring, uint32_t n) {
    if (!ring->lengthKnown || ring->inputLength - ring->inputRead >= n)
        return n;
    return uint32_t(ring->inputLength - ring->inputRead);
}

// fillDataRing without the end mark: 1 at the end of the input, 0 when the sender ended first.
static int copyInput(DataRing* ring, int fd) {
    // A full buffer is refilled once an eighth of it is free again, not after every slice the
    // sender releases: the reader sleeps through most releases, and each read is larger. The
    // sender holds at most two slices of at most a quarter of the buffer each, so what is left
    // for it to cut from always exceeds a slice while the reader waits.
    const uint32_t refill = ring->size / 8 / PAGE_SIZE_BYTES * PAGE_SIZE_BYTES;
    for (;;) {
        if (ring->lengthKnown && ring->inputRead == ring->inputLength) {
            noteGrowth(ring, fd);
            return 1;
        }
        uint32_t p = pcRingConsumerIndex(ring->freeMemRing);
        uint32_t n = pcRingWaitContiguous(ring->freeMemRing,
                                          refill > PAGE_SIZE_BYTES ? refill : PAGE_SIZE_BYTES);
        // End each read on a page boundary of the buffer, so reads stay page-aligned.
        uint32_t r = (p + n) % PAGE_SIZE_BYTES;
        if (r < n)
            n -= r;
        n = limitToLength(ring, n);
        if (n == 0 || !waitForInput(ring, fd))
            return 0;
        ssize_t got = read(fd, ring->base + p, n);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            exitReason = EXIT_REASON_READ_ERROR;
            exitWithSystemError("read");
        }
        if (got == 0 && ring->lengthKnown)
            inputEndedEarly(ring);
        if (got == 0)
            return 1;
        if (ring->hash.ctx && sha256Update(&ring->hash, ring->base + p, size_t(got)) < 0)
            exitWithMessage(1, "Could not hash the stream\n");
        ring->inputRead += uint64_t(got);
        pcRingConsume(ring->freeMemRing, uint32_t(got));
        pcRingProduce(ring->receiveRing, uint32_t(got));
    }
}

void hashDataRing(DataRing* ring) {
    sha256Init(&ring->hash);
    if (ring->hash.failed)
        exitWithMessage(1, "Could not start the stream's SHA-256\n");
}

void expectInputLength(DataRing* ring, uint64_t length) {
    ring->lengthKnown = true;
    ring->inputLength = length;
}

// The digest is whole before the end is marked: the sender thread sends it with the end.
static void markInputEnd(DataRing* ring) {
    if (ring->hash.ctx && sha256Final(&ring->hash, ring->digest) == 0)
        ring->digestDone = true;
    pcRingMarkEnd(ring->receiveRing);
}

int fillDataRing(DataRing* ring, int fd) {
    if (!copyInput(ring, fd))
        return 0;
    markInputEnd(ring);
    return 1;
}

static void sleepMs(int ms) {
    timespec t{0, long(ms) * 1000000};
    nanosleep(&t, nullptr);
}

constexpr int FILTER_GRACE_MS = 1000;

// Ends a filter whose output nobody will read any more, with whatever it started, and collects
// it without a report: its end is the sender's doing, not a fault of the filter.
static void endFilter(pid_t pid) {
    (void)processEndGroup(pid, pid, FILTER_GRACE_MS);
    processGuardGroup(0, false);
}

// Waits for the filter that has closed its output. Returns 1 when it ended, with its wait status
// in *status (0 when it cannot be collected); 0 when the sender ended first.
static int waitForFilter(DataRing* ring, pid_t pid, int* status) {
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid)
            return 1;
        if (r < 0) {
            *status = 0;
            return 1;
        }
        // With every receiver gone, a filter that lingers after closing its output must not hold
        // the transfer.
        if (ring->freeMemRing->ended.load())
            return 0;
        sleepMs(10);
    }
}

int readInput(DataRing* ring, int fd, pid_t filter) {
    if (!copyInput(ring, fd)) {
        if (filter > 0)
            endFilter(filter);
        return INPUT_SENDER_ENDED;
    }
    if (filter < 0)
        return INPUT_FILTER_FAILED;
    if (filter > 0) {
        int status = 0;
        if (!waitForFilter(ring, filter, &status)) {
            endFilter(filter);
            return INPUT_SENDER_ENDED;
        }
        processGuardGroup(0, false);
        ChildEnd end = processDecode(status);
        if (describeChildEnd(&end, "Pipe") != 0)
            return INPUT_FILTER_FAILED;
    }
    // A stop signal ends the filter with its group (and reaps it): that end is not the stream's.
    if (exitReason.load() == EXIT_REASON_SIGNAL)
        return INPUT_SENDER_ENDED;
    markInputEnd(ring);
    return INPUT_COMPLETE;
}

void closeInput(int fd) {
    if (fd > 2)
        close(fd);
    else
        (void)nullStandardDescriptor(fd); // without /dev/null it stays open rather than free
}
