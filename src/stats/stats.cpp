// Counters and the in-place progress line of a transfer.
#include "stats/stats.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "log/log.h"

// An option other than -1 wins outright. Otherwise the answer depends on whether a filter sits
// between the input and the reader, and then on whether the input has an offset at all.
int decideUncompressedPosition(int option, int inputFd, int readFd) {
    if (option != -1)
        return option;
    if (inputFd == readFd)
        return 0;
    // Moving by 0 from the current place changes nothing and serves only as a probe: it fails on a
    // pipe, which gives 0.
    return lseek(inputFd, 0, SEEK_CUR) >= 0 ? 1 : 0;
}

SenderStats* newSenderStats(int inputFd, FILE* logFile, int bwPeriod, int statPeriod,
                            int printUncompressedPos) {
    SenderStats* s = static_cast<SenderStats*>(allocZeroed(sizeof(SenderStats)));
    s->inputFd = inputFd;
    s->logFile = logFile;
    s->bwPeriod = bwPeriod;
    s->statPeriod = statPeriod;
    s->printUncompressedPos = printUncompressedPos;
    // Both wall-clock marks start at creation, so the first bandwidth line and the first
    // rate-limited progress line wait for a full period.
    gettimeofday(&s->bwLast, nullptr);
    s->statLast = s->bwLast;
    s->jsonLastUs = monotonicMicroseconds();
    return s;
}

// Releases the record alone; logFile and inputFd stay open.
void freeSenderStats(SenderStats* stats) {
    free(stats);
}

void statsUsePlainLines(SenderStats* stats, int plain) {
    if (stats)
        stats->plainLines = plain;
}

// A journal keeps every line: one every half second would bury the messages.
constexpr int64_t PLAIN_PERIOD_US = 10000000;

// With plain lines, a statPeriod of 500000 becomes 10 s, while one of 20000000 stays at 20 s.
static int64_t progressPeriod(const SenderStats* stats) {
    if (stats->plainLines && stats->statPeriod < PLAIN_PERIOD_US)
        return PLAIN_PERIOD_US;
    return stats->statPeriod;
}

void statsAddBytes(SenderStats* stats, uint64_t n) {
    if (!stats)
        return;
    // Counted before the bandwidth check, because the progress lines need the total even when
    // bwPeriod is 0.
    stats->bytesSent += n;
    if (stats->bwPeriod == 0)
        return;
    timeval now;
    gettimeofday(&now, nullptr);
    stats->bwBytes += uint32_t(n);
    // A cheap test on whole seconds: with a period of 5, a difference of 3 means less than 4 s
    // have passed. The exact test follows below.
    if (now.tv_sec - stats->bwLast.tv_sec < stats->bwPeriod - 1)
        return;
    double elapsed = double(now.tv_sec - stats->bwLast.tv_sec) * 1000000.0 +
                     double(now.tv_usec - stats->bwLast.tv_usec);
    if (double(stats->bwPeriod) * 1000000.0 > elapsed)
        return;
    // Bits per microsecond, which equals megabits per second: 12500000 bytes in 1000000 us give
    // 100.
    double bw = double(stats->bwBytes) * 8 / elapsed;
    stats->bwBytes = 0;
    stats->bwLast = now;
    logLine(stats->logFile, "Inst BW=%f\n", bw);
    if (stats->logFile)
        fflush(stats->logFile);
}

void statsAddRetransmits(SenderStats* stats, int n) {
    if (!stats)
        return;
    stats->retransmits += uint64_t(n);
    // Logs the running total first, then the blocks of this call.
    logLine(stats->logFile, "RETX %9lld %4d\n", (long long)stats->retransmits, n);
}

void statsSetLastAck(SenderStats* stats, int participant) {
    if (stats)
        stats->lastAckParticipant = participant;
}

// Picks a divisor so that three groups suffice: d selects the leading group and c is the unit's
// size, where the loop ends. 2048000000 is above 999999999, so it is counted in units of 1024 and
// printed as "  2 000 000K".
void printGroupedCount(uint64_t n) {
    uint64_t d, c;
    char unit;
    if (n > 1000000000000ULL) {
        d = 1048576000000ULL, c = 1048576, unit = 'M';
    } else if (n > 999999999ULL) {
        d = 1024000000ULL, c = 1024, unit = 'K';
    } else {
        d = 1000000, c = 1, unit = ' ';
    }
    bool started = false;
    for (;;) {
        unsigned g = unsigned((n / d) % 1000);
        if (started || g != 0) {
            // Only the first group shown goes without leading zeros; later ones need them, so
            // 1002003 reads "  1 002 003".
            fprintf(stderr, started ? "%03d" : "%3d", g);
            if (g != 0)
                started = true;
        } else {
            fputs("    ", stderr);
        }
        d /= 1000;
        if (d < c)
            break;
        fputc(' ', stderr);
    }
    fputc(unit, stderr);
    progressLinePending.store(1, std::memory_order_relaxed);
}

// Takes the offset from the kernel's fdinfo entry, whose first number is the file position.
void showUncompressedPosition(int fd) {
    if (fd == -1)
        return;
    char path[80];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    int info = open(path, O_RDONLY | O_CLOEXEC);
    if (info < 0) {
        fprintf(stderr, "%s --> %s\n", path, strerror(errno));
        return;
    }
    char text[161];
    // One byte less than the buffer, leaving room for the terminator.
    ssize_t n = read(info, text, 160);
    if (n >= 0) {
        text[n] = '\0';
        char* digit = strpbrk(text, "0123456789");
        if (digit) {
            unsigned long long pos = strtoull(digit, nullptr, 10);
            if (pos < (1ULL << 63))
                printGroupedCount(pos);
        }
    }
    close(info);
}

// Keeps its own time and byte marks, so the rate covers the span since the previous JSON line, not
// the whole transfer.
static void jsonProgress(SenderStats* stats, int blockSize, int sliceSize, int force) {
    if (!jsonActive(&jsonStatus))
        return;
    int64_t now = monotonicMicroseconds();
    int64_t period =
        stats->statPeriod > JSON_PROGRESS_MIN_US ? stats->statPeriod : JSON_PROGRESS_MIN_US;
    int64_t elapsed = now - stats->jsonLastUs;
    if (!force && elapsed < period)
        return;
    // Bytes per microsecond times 8e6 is bits per second: 1250000 bytes in 1000000 us give
    // 10000000. A zero span yields 0 instead of a division by zero.
    double rate =
        elapsed > 0 ? double(stats->bytesSent - stats->jsonLastBytes) * 8e6 / double(elapsed) : 0.0;
    stats->jsonLastUs = now;
    stats->jsonLastBytes = stats->bytesSent;
    JsonLine line;
    jsonBegin(&line, &jsonStatus, "progress");
    jsonAddUnsigned(&line, "bytes", stats->bytesSent);
    jsonAddDouble(&line, "rate_bps", rate);
    jsonAddUnsigned(&line, "retransmitted_blocks", stats->retransmits);
    // Rounded up, so a short last block counts as one.
    jsonAddUnsigned(&line, "blocks",
                    (stats->bytesSent + uint64_t(blockSize) - 1) / uint64_t(blockSize));
    jsonAddInt(&line, "slice_size", sliceSize);
    jsonAddBool(&line, "final", force != 0);
    jsonEmit(&jsonStatus, &line);
}

void printProgress(SenderStats* stats, int blockSize, int sliceSize, int force) {
    if (!stats)
        return;
    // Comes before the rate limit below, whose early return would otherwise hold back JSON lines
    // that are due.
    jsonProgress(stats, blockSize, sliceSize, force);
    timeval now;
    gettimeofday(&now, nullptr);
    if (!force) {
        // 64 bits: 32 would wrap after 36 minutes without a finished slice (a paused input).
        int64_t elapsed = int64_t(now.tv_sec - stats->statLast.tv_sec) * 1000000 +
                          (now.tv_usec - stats->statLast.tv_usec);
        if (elapsed < progressPeriod(stats))
            return;
        // A forced line leaves this mark alone and does not shift the schedule.
        stats->statLast = now;
    }
    uint32_t blocks = uint32_t((stats->bytesSent + uint64_t(blockSize) - 1) / uint64_t(blockSize));
    unsigned whole = 0, tenth = 0;
    if (blocks != 0) {
        // Tenths of a percent, cut off: 25 retransmits over 2000 blocks give 12, shown as 1.2%.
        uint32_t t = uint32_t(stats->retransmits * 1000 / blocks);
        whole = t / 10, tenth = t % 10;
    }
    fputs("bytes=", stderr);
    printGroupedCount(stats->bytesSent);
    fprintf(stderr, " re-xmits=%07llu (%3u.%01u%%) slice=%04d ",
            (unsigned long long)stats->retransmits, whole, tenth, sliceSize);
    if (stats->printUncompressedPos)
        showUncompressedPosition(stats->inputFd);
    // The pending mark is cleared only after this, since printGroupedCount sets it on each call
    // above.
    fprintf(stderr, "- %3d%c", stats->lastAckParticipant, stats->plainLines ? '\n' : '\r');
    // A line ended by a newline leaves nothing for the next message to step over.
    if (stats->plainLines)
        progressLinePending.store(0, std::memory_order_relaxed);
    fflush(stderr);
}
