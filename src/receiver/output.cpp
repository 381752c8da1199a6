// One transfer's output: opened as NAME.part (or in place, or through a filter command),
// written as the writer thread hands it slices, pushed to the disk as it goes, flushed at the end
// and published under NAME once checked.
#include "receiver/output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include "log/log.h"
#include "process/process.h"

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

// Records why the output failed; the caller publishes the failure. Always -1.
static int outputFail(RxOutput* o, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static int outputFail(RxOutput* o, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(o->error, sizeof o->error, fmt, ap);
    va_end(ap);
    return -1;
}

static void noteOpened(RxOutput* o, int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0) {
        o->isDevice = S_ISBLK(st.st_mode);
        o->syncable = S_ISREG(st.st_mode) || o->isDevice;
    }
    o->fd = fd;
    o->ownsFd = true;
}

// /dev lives in memory: a name there that is no device (a disk that this machine does not have,
// a typo) would take the whole image into memory as a regular file and be reported complete. A
// pipe or socket there holds nothing, and a name that leads out of /dev (/dev/stdout to a file)
// is whatever it leads to: both are written in place, never beside their name, which would put
// NAME.part in /dev and rename it over the link. /dev/shm is a file system for files.
// Returns OUTPUT_AS_FILE, OUTPUT_IN_PLACE, or -1 after a message.
enum { OUTPUT_AS_FILE = 0, OUTPUT_IN_PLACE = 1 };
static int checkDevicePath(RxOutput* o, const char* path) {
    if (strncmp(path, "/dev/", 5) != 0 || strncmp(path, "/dev/shm/", 9) == 0)
        return OUTPUT_AS_FILE;
    struct stat st;
    if (stat(path, &st) < 0) {
        o->openErrno = errno;
        if (errno == ENOENT)
            printMessage("%s%s does not exist; list the disks with lsblk\n", rxLinePrefix(), path);
        else
            printMessage("%scannot open %s for writing: %s\n", rxLinePrefix(), path,
                         strerror(errno));
        return -1;
    }
    char real[PATH_MAX];
    if ((!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) ||
        (realpath(path, real) && strncmp(real, "/dev/", 5) != 0))
        return OUTPUT_IN_PLACE;
    o->openErrno = ENODEV;
    printMessage("%s%s is no block or character device: a file under /dev stays in memory, not "
                 "on a disk; list the disks with lsblk\n",
                 rxLinePrefix(), path);
    return -1;
}

// A regular file (or a new one) is written beside its name as NAME.part, opened now so that a
// directory that cannot be written is known before joining anything; the copy under NAME stays
// until the new one is whole. Anything else (a device, a FIFO, /dev/null, a name in /dev that
// leads to a file elsewhere) is written in place, a regular file from its start.
static int openOutputFile(RxOutput* o, const char* path) {
    int kind = checkDevicePath(o, path);
    if (kind < 0)
        return -1;
    struct stat st;
    bool exists = stat(path, &st) == 0;
    int flags = O_WRONLY | O_CLOEXEC;
    int fd;
    if (kind == OUTPUT_AS_FILE && (!exists || S_ISREG(st.st_mode))) {
        snprintf(o->partName, sizeof o->partName, "%s.part", path);
        o->hadCopy = exists;
        fd = open(o->partName, flags | O_CREAT | O_TRUNC, 0666);
        o->partPending = fd >= 0;
    } else {
        fd = open(path, flags | (exists && S_ISREG(st.st_mode) ? O_TRUNC : 0));
    }
    if (fd < 0) {
        o->openErrno = errno;
        printMessage("%scannot open %s for writing: %s\n", rxLinePrefix(), path, strerror(errno));
        return -1;
    }
    noteOpened(o, fd);
    return 0;
}

static void discardPart(RxOutput* o) {
    if (o->partPending)
        unlink(o->partName);
    o->partPending = false;
}

int rxOutputPublish(RxOutput* o) {
    if (!o->partPending)
        return 0;
    if (rename(o->partName, o->outputName) < 0)
        return outputFail(o, "cannot rename %s to %s: %s", o->partName, o->outputName,
                          strerror(errno));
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
    if (flushed != 0)
        return outputFail(o, "cannot flush the directory of %s to stable storage: %s",
                          o->outputName, strerror(flushed));
    return 0;
}

static int openStandardOutput(RxOutput* o) {
    if (isatty(1)) {
        printMessage("%sstandard output is a terminal: give --file PATH or redirect the "
                     "output\n",
                     rxLinePrefix());
        return -1;
    }
    struct stat st;
    if (fstat(1, &st) == 0) {
        o->isDevice = S_ISBLK(st.st_mode);
        o->syncable = S_ISREG(st.st_mode) || o->isDevice;
    }
    o->fd = 1;
    o->ownsFd = false;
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
static pid_t runFilter(RxOutput* o, char* const argv[], int inFd) {
    // A group of its own, so that the receiver can end it with whatever it started when it gives
    // up: the filter reads only its pipe, never the terminal.
    ChildStart child{argv, inFd, o->fd, -1, true, nullptr, true};
    int execError = 0;
    pid_t pid = processStart(&child, &execError);
    if (pid < 0 && execError != 0)
        o->openErrno = execError;
    if (pid < 0 && execError != 0)
        printMessage("%scannot run the filter %s: %s\n", rxLinePrefix(), argv[0],
                     strerror(execError));
    else if (pid < 0)
        printMessage("%sfork: %s\n", rxLinePrefix(), strerror(errno));
    return pid;
}

static int startFilterCommand(RxOutput* o, const char* command) {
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
    pid_t pid = runFilter(o, argv, fds[0]);
    close(fds[0]);
    free(words);
    if (pid < 0) {
        close(fds[1]);
        return -1;
    }
    o->filterFd = fds[1];
    o->filterPid = pid;
    o->filterGroup = pid;
    o->pipeCommand = command;
    processGuardGroup(pid, false);
    return 0;
}

// Opens the kind of output the configuration names and sets its name for the messages; -1 after
// a message, with the status that fits in *exitStatus.
static int openOutput(RxOutput* o, const ReceiverConfig* cfg, int transferNo, int* exitStatus) {
    switch (cfg->outputKind) {
    case RX_OUT_NONE:
        snprintf(o->outputName, sizeof o->outputName, "nothing");
        return 0;
    case RX_OUT_STDOUT:
        snprintf(o->outputName, sizeof o->outputName, "standard output");
        *exitStatus = RX_EXIT_USAGE;
        return openStandardOutput(o);
    default:
        expandName(cfg->outputPath, transferNo, o->outputName, sizeof o->outputName);
        *exitStatus = RX_EXIT_OUTPUT;
        return openOutputFile(o, o->outputName);
    }
}

bool rxOutputRoom(const RxOutput* o, const ReceiverConfig* cfg, uint64_t* room) {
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

int rxOutputOpen(RxOutput* o, const ReceiverConfig* cfg, int transferNo, int* exitStatus) {
    sha256Discard(&o->sha); // a digest left by an abandoned stream
    *o = RxOutput{};
    // A keyed sender sends the stream's SHA-256 with its end: every copy is checked against it.
    o->hashing = cfg->sha256Mode != RX_SHA_NONE || cfg->keyed;
    o->keepPartial = cfg->keepPartial != 0;
    if (o->hashing)
        sha256Init(&o->sha);
    if (openOutput(o, cfg, transferNo, exitStatus) < 0)
        return -1;
    if (cfg->outputKind == RX_OUT_NONE)
        return 0;
    if (cfg->pipeCommand && startFilterCommand(o, cfg->pipeCommand) < 0) {
        *exitStatus = RX_EXIT_OUTPUT;
        rxOutputClose(o, false);
        return -1;
    }
    o->dropBehind = o->ownsFd && o->syncable && o->filterFd < 0;
    o->keepWhenEmpty = cfg->loop && o->hadCopy;
    return 0;
}

// The filter's end: 0 when it exited with status 0 (or cannot be collected), else -1 after
// recording why.
static int reapFilter(RxOutput* o) {
    ChildEnd end;
    // The id stays until the filter is collected: a thread cancelled in this wait leaves a filter
    // that rxOutputClose must still end.
    int waited = processWait(o->filterPid, &end);
    o->filterPid = 0;
    if (waited < 0 || processSucceeded(&end))
        return 0;
    if (end.how == CHILD_EXITED)
        return outputFail(o, "the filter \"%s\" failed (exit status %d)", o->pipeCommand, end.code);
    return outputFail(o, "the filter \"%s\" was killed by signal %d", o->pipeCommand,
                      end.how == CHILD_SIGNALLED ? end.code : 0);
}

static int writeFailed(RxOutput* o, int err) {
    if (o->filterFd < 0)
        return outputFail(o, "cannot write to %s: %s", o->outputName, strerror(err));
    close(o->filterFd);
    o->filterFd = -1;
    if (reapFilter(o) == 0)
        outputFail(o, "the filter \"%s\" stopped reading its input (%s)", o->pipeCommand,
                   strerror(err));
    return -1;
}

// Writes every byte of the pieces, resuming after short writes.
static int writeAll(RxOutput* o, iovec* iov, int n) {
    int fd = o->filterFd >= 0 ? o->filterFd : o->fd;
    while (n > 0) {
        ssize_t done = writev(fd, iov, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return writeFailed(o, done < 0 ? errno : EIO);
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
static int closeFilter(RxOutput* o) {
    if (o->filterFd < 0)
        return 0;
    close(o->filterFd);
    o->filterFd = -1;
    return reapFilter(o);
}

// Everything written reaches stable storage and leaves the caches; -1 after recording a failure.
static int flushToDisk(RxOutput* o) {
    if (o->syncable && fdatasync(o->fd) < 0)
        return outputFail(o, "cannot flush %s to stable storage: %s", o->outputName,
                          strerror(errno));
    if (o->dropBehind) // the last pieces are on the disk now too
        (void)posix_fadvise(o->fd, off_t(o->dropped), 0, POSIX_FADV_DONTNEED);
    // A device's own cache is flushed by fdatasync; this also pushes out its buffer cache.
    // Refused without privileges, which leaves nothing unwritten.
    if (o->isDevice)
        (void)ioctl(o->fd, BLKFLSBUF, 0);
    return 0;
}

// After the last byte: end the filter, then push everything to stable storage. The copy takes
// its real name only once it is checked (rxOutputPublish). A looping receiver's last copy
// outlives an empty stream: its empty .part must not replace it.
int rxOutputFinish(RxOutput* o, uint64_t written) {
    if (closeFilter(o) < 0 || flushToDisk(o) < 0)
        return -1;
    if (o->ownsFd) {
        int fd = o->fd;
        o->fd = -1;
        if (close(fd) < 0)
            return outputFail(o, "cannot close %s: %s", o->outputName, strerror(errno));
    }
    if (o->endOfStream && o->keepWhenEmpty && written == 0)
        discardPart(o);
    if (o->hashing && sha256Final(&o->sha, o->digest) < 0)
        return outputFail(o, "cannot compute the SHA-256 of %s", o->outputName);
    return 0;
}

// An image of many gigabytes must neither wait in the page cache for one long flush at the end,
// which would hold the sender and every other receiver for its whole length, nor push out
// everything else the machine has cached. So the piece just written starts going to the disk at
// once, and everything before it, once written out, leaves the page cache, whose pages the next
// writes then reuse. Returns -1 after a failed write-out (the disk's error), else 0.
static int writeBehind(RxOutput* o, uint64_t start, uint64_t end) {
    if (!o->dropBehind)
        return 0;
    // Whole pages only: a page that the next write fills further is not sent out twice, and the
    // page cache drops only whole pages anyway.
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    uint64_t from = start / page * page, to = end / page * page;
    const unsigned wait =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if ((to > from &&
         sync_file_range(o->fd, off64_t(from), off64_t(to - from), SYNC_FILE_RANGE_WRITE) < 0) ||
        (from > o->dropped &&
         sync_file_range(o->fd, off64_t(o->dropped), off64_t(from - o->dropped), wait) < 0)) {
        if (errno == EIO || errno == ENOSPC)
            return outputFail(o, "cannot write to %s: %s", o->outputName, strerror(errno));
        o->dropBehind = false; // not for this file system: the final flush does it all
        return 0;
    }
    if (from > o->dropped) {
        (void)posix_fadvise(o->fd, off_t(o->dropped), off_t(from - o->dropped),
                            POSIX_FADV_DONTNEED);
        o->dropped = from;
    }
    return 0;
}

int rxOutputWrite(RxOutput* o, iovec* iov, int n, uint64_t offset) {
    uint64_t bytes = 0;
    for (int i = 0; i < n; i++) {
        bytes += iov[i].iov_len;
        if (o->hashing)
            sha256Update(&o->sha, static_cast<const uint8_t*>(iov[i].iov_base), iov[i].iov_len);
    }
    if (writeAll(o, iov, n) < 0)
        return -1;
    return writeBehind(o, offset, offset + bytes);
}

// An output that does not read (a stuck pipe, a filter that never exits) holds the writer thread
// in a write, flush or wait: the filter's group is told first, the thread is cancelled, and the
// group is ended once the thread is gone (rxOutputClose).
void rxOutputStopFilter(const RxOutput* o) {
    if (o->filterGroup > 0)
        (void)kill(-o->filterGroup, SIGTERM);
}

// A filter of a transfer given up has this long to end on SIGTERM before its group is killed.
constexpr int FILTER_STOP_GRACE_MS = 500;

// Closes what the transfer still holds open: the filter's input and the output. A filter not
// collected yet, or any of a transfer that did not finish, belongs to a transfer given up: its
// whole group is ended, so that nothing it started stays and holds the output. A file made for a
// transfer that never began is not left behind.
void rxOutputClose(RxOutput* o, bool finished) {
    sha256Discard(&o->sha);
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
    if (o->partPending &&
        (o->removeMismatched || (!o->keepMismatched && (!o->keepPartial || !o->began))))
        unlink(o->partName);
}
