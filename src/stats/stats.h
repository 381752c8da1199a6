// Transfer statistics: counters, the progress line on standard error, and the RETX and bandwidth
// lines of the log file. Every operation accepts a null record and then does nothing.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

struct SenderStats {
    FILE* logFile;
    uint64_t bytesSent;
    uint64_t retransmits;
    int lastAckParticipant;
    uint32_t bwBytes;
    timeval bwLast;
    int bwPeriod; // seconds; 0 = no bandwidth lines
    int inputFd;
    timeval statLast;
    int statPeriod; // microseconds between rate-limited progress lines
    int printUncompressedPos;
    int plainLines;         // each progress line ends with '\n' and comes at most every 10 s
    int64_t jsonLastUs;     // monotonic time of the last JSON progress line (or of creation)
    uint64_t jsonLastBytes; // bytesSent at that time
};
// JSON progress lines come every statPeriod, but never more often than this.
constexpr int64_t JSON_PROGRESS_MIN_US = 1000000;

// option unless -1; else 0 without a filter, 1 when inputFd's offset can be queried.
int decideUncompressedPosition(int option, int inputFd, int readFd);
// A new record owned by the caller (free with freeSenderStats).
SenderStats* newSenderStats(int inputFd, FILE* logFile, int bwPeriod, int statPeriod,
                            int printUncompressedPos);
void freeSenderStats(SenderStats* stats);
// For a standard error that is no terminal (a journal, a log file), where lines rewritten in place
// pile up as one long line: each progress line then ends with a newline, and the rate-limited
// ones come at most every 10 s (or statPeriod, when longer). Off at creation.
void statsUsePlainLines(SenderStats* stats, int plain);
void statsAddBytes(SenderStats* stats, uint64_t n);
void statsAddRetransmits(SenderStats* stats, int n);
void statsSetLastAck(SenderStats* stats, int participant);
// The progress line, ended by '\r' (by '\n' with plain lines); rate-limited to one per
// statPeriod unless force. With the JSON stream on, also its "progress" event, rate-limited on
// its own (statPeriod, at least JSON_PROGRESS_MIN_US) unless force.
void printProgress(SenderStats* stats, int blockSize, int sliceSize, int force);
// A byte count in three groups of digits ("  1 234 567 "); sets progressLinePending.
void printGroupedCount(uint64_t n);
void showUncompressedPosition(int fd);
