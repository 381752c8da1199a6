// The data pipeline: producer-consumer rings that connect the threads of a transfer, the data
// buffer with its two rings, and the input source with its optional filter process.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

#include "process/process.h"

struct SourceSpec;
struct evp_md_ctx_st;

// Positions of one producer and one consumer over `size` units, counted modulo 2*size so that
// full and empty differ. Holds no data. The mutex is taken only to wait or to wake a waiter.
struct PcRing {
    uint32_t size;
    std::atomic<uint32_t> produced;
    std::atomic<uint32_t> consumed;
    std::atomic<bool> ended;
    pthread_mutex_t mutex;
    std::atomic<bool> consumerWaiting;
    std::atomic<uint32_t> consumerWants; // the fill a waiting consumer waits for
    pthread_cond_t cond;                 // waits on the monotonic clock
    const char* name;                    // not copied; used in overflow messages
};

// A new empty ring (free with pcRingFree once neither thread uses it).
PcRing* pcRingCreate(uint32_t size, const char* name);
void pcRingFree(PcRing* ring);
// Producer: advances by n and wakes a waiting consumer once the fill reaches what it waits for.
// An overflow is a caller fault and ends the process with "Buffer overflow in produce ...".
void pcRingProduce(PcRing* ring, uint32_t n);
// Consumer: advances by n (never more than the fill); returns n. Never blocks or wakes.
uint32_t pcRingConsume(PcRing* ring, uint32_t n);
uint32_t pcRingFill(const PcRing* ring);
uint32_t pcRingConsumerIndex(const PcRing* ring);
uint32_t pcRingProducerIndex(const PcRing* ring);
// Consumer waits; each returns at once on an ended ring. A thread cancelled inside a wait
// leaves the mutex released.
uint32_t pcRingWaitFor(PcRing* ring, uint32_t n);        // the fill, >= n unless ended
uint32_t pcRingWaitContiguous(PcRing* ring, uint32_t n); // fill limited to the buffer's end
uint32_t pcRingWaitAny(PcRing* ring);                    // the fill, 0 only when ended and empty
// As pcRingWaitAny, but gives up at the absolute deadline on CLOCK_MONOTONIC (null = none);
// returns the fill then, possibly 0.
uint32_t pcRingWaitAnyUntil(PcRing* ring, const timespec* deadline);
// As pcRingWaitFor, but gives up at the absolute deadline on CLOCK_MONOTONIC; returns the fill.
uint32_t pcRingWaitForUntil(PcRing* ring, uint32_t n, const timespec* deadline);
// Producer: no more units will come; wakes a waiting consumer. Never cleared.
void pcRingMarkEnd(PcRing* ring);

// ---- SHA-256 of a stream (sha256.cpp), for the sender's input and the receiver's output ----

// A digest under way, libcrypto's (with the processor's SHA instructions where it has them, so
// that hashing keeps pace with a fast link). All zero: not started, and nothing to release.
struct Sha256 {
    evp_md_ctx_st* ctx;
    bool failed; // libcrypto failed at some step: sha256Final will say so
};
// Starts a digest (h must hold none under way). A failure is kept in h->failed, for the caller
// to test now or to learn from sha256Final. Any thread; a Sha256 is used by one thread at a time.
void sha256Init(Sha256* h);
// Adds len bytes (any length, in any number of calls) to the digest. 0, or -1 once libcrypto has
// failed at this or an earlier step; the failure stays for sha256Final, so a caller may test
// either.
int sha256Update(Sha256* h, const uint8_t* data, size_t len);
// Writes the 32-byte digest of everything added and releases the digest: 0, or -1 when libcrypto
// failed at any step (digest then unset). h must be started again before further use.
[[nodiscard]] int sha256Final(Sha256* h, uint8_t digest[32]);
// Releases what sha256Init took when sha256Final will not be called (an abandoned stream); a
// record never started, or already finished, is left as it is.
void sha256Discard(Sha256* h);

// Blocks the data buffer holds.
constexpr uint32_t DATA_RING_BLOCKS = 4096;
// The memory page: the data buffer starts on a page boundary, and the input is read in pieces
// that end on one.
constexpr uint32_t PAGE_SIZE_BYTES = 4096;

// The data buffer of one transfer: blockSize x DATA_RING_BLOCKS bytes on a page boundary.
struct DataRing {
    uint8_t* base;
    uint32_t size;
    PcRing* freeMemRing; // "free mem": free bytes, produced by the sender, consumed by the reader
    PcRing* receiveRing; // "receive": filled bytes, produced by the reader
    pthread_t senderThread;
    void* allocation; // what base points into
    // Keyed mode: the stream's SHA-256, taken by the reader as it fills the buffer, so that the
    // sender thread never hashes. Written before "receive" is marked ended, and read by the
    // sender thread only once it has seen that end.
    Sha256 hash; // ctx null: not hashing
    bool digestDone;
    uint8_t digest[32];
    // The input's length when it is known before it is read (expectInputLength): the stream ends
    // there, and an input that ends short of it ends the run.
    bool lengthKnown;
    uint64_t inputLength;
    uint64_t inputRead; // bytes of the input in the ring so far
};

void initDataRing(DataRing* ring, int blockSize);
// Keyed mode: the reader hashes the stream from now on; digestDone is set once "receive" is
// marked ended at the end of the input. Main thread, before the reader starts.
void hashDataRing(DataRing* ring);
// Releases the buffer and both rings; no thread may use them any more.
void releaseDataRing(DataRing* ring);
// The stream is `length` bytes: the reader stops there (a file that grew meanwhile is cut to it,
// with a note), and an input that ends before it ends the run with status 1 ("The input ended
// early") without marking the end. Main thread, before the reader starts.
void expectInputLength(DataRing* ring, uint64_t length);

// ---- input and filter ----

// The filter command's argument vector: one limit for both programs' filters.
constexpr int FILTER_ARGS = PROCESS_ARGV_SIZE;

// 0 for standard input, else the file opened read-only; "Could not open file" ends the run.
int openInput(const SourceSpec* source);
// The length of fd, the opened input of `source`, when the stream is the input itself and its
// length is known before reading: a regular file's size or a block device's (BLKGETSIZE64).
// False for standard input, a filter's output, a FIFO or a character device, or a failed query.
[[nodiscard]] bool inputLength(const SourceSpec* source, int fd, uint64_t* length);
// Ends the run as openInput does when the input file cannot be opened, and changes nothing
// otherwise: the open does not wait (a FIFO without a writer) and is closed at once.
void checkInput(const SourceSpec* source);
// Returns the descriptor to read: inFd itself without a filter, else the read end of a pipe
// from the filter process, whose id goes to *pid (0 without filter, -1 when fork failed).
[[nodiscard]] int startFilter(const SourceSpec* source, int inFd, pid_t* pid);
// Splits at spaces into argv (at most 255 words, then null); more ends the run. Works on a
// private copy of the text, which the caller must keep while argv is used: returned.
char* splitCommand(const char* text, char* argv[FILTER_ARGS]);
// Forks the filter with inFd as its standard input and outFd as its standard output; the child
// closes closeFd (unless -1). Returns the child's id, or -1 when fork failed.
[[nodiscard]] pid_t spawnFilter(int inFd, int outFd, char* const argv[], int closeFd);
// Waits for the child and reports an unclean end. 0 for success (or a failed wait), the exit
// status when non-zero, 1 for a signal or another unclean end.
int reportChildStatus(pid_t pid, const char* name);
// Copies the input into the data ring until its end (then marks "receive" ended) or until the
// sender ended "free mem" and no room is left. Returns 1 at the end of the input, 0 otherwise.
int fillDataRing(DataRing* ring, int fd);

// How the reading of one transfer's input ended.
enum : int {
    INPUT_COMPLETE = 0,      // all of it is in the ring, and "receive" is marked ended
    INPUT_SENDER_ENDED = 1,  // the sender ended "free mem" first; a running filter was ended
    INPUT_FILTER_FAILED = 2, // the filter failed (reported); "receive" is not marked ended
};

// The reader of a transfer, on the main thread: fillDataRing on fd, the output of the filter
// `filter` (0: none, -1: it could not be started). At the end of the filter's output the filter's
// exit status is collected (reported as reportChildStatus does) before the end is marked, so that
// a failed filter never yields an end of stream. When the sender ends first, a filter still
// running is ended (SIGTERM, then SIGKILL after a short grace) and collected without a report.
// Blocks until then; returns one of INPUT_*.
[[nodiscard]] int readInput(DataRing* ring, int fd, pid_t filter);

// Closes an input or read descriptor. Standard input is not closed but pointed at /dev/null: a
// socket or pipe opened later must never take its number, and later transfers of daemon mode
// then read an empty standard input.
void closeInput(int fd);
