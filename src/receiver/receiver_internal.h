// Records shared by the receiver's files: slice assembly with FEC repair, the writer thread,
// SHA-256, and the receiver session itself.
#pragma once

#include <pthread.h>
#include <stdio.h>
#include <sys/socket.h>

#include <atomic>

#include "net/net.h"
#include "receiver/receiver.h"
#include "seal/seal.h"

// ---- Slice assembly (slices.cpp) ----

// A FEC block kept for a stripe until the stripe can be rebuilt.
struct RxFecEntry {
    int16_t next;  // next entry of the same stripe, -1 at the end
    uint8_t fecNo; // the stripe's FEC block number (0 to 127)
};

struct RxStripe {
    uint16_t missing; // data blocks of the stripe not here yet
    uint16_t held;    // FEC blocks kept for it
    int16_t first;    // first kept FEC entry, -1 for none
    uint64_t seen[2]; // FEC block numbers kept or used
};

// One slice being assembled. Buffers are allocated once for MAX_BLOCKS_PER_SLICE blocks.
struct RxSlice {
    uint32_t sliceSeq;
    int32_t byteCount; // -1: slot free
    int nrBlocks;      // blocksInSlice of byteCount
    int haveCount;
    Bitmap have;
    int stripes;    // FEC layout of the slice; 0 until its first FEC block
    int poolUsed;   // FEC entries in use
    bool requested; // the sender asked for it before it could go to the output
    // Another size claimed for the slice, and by how many blocks: a claim backed by more blocks
    // than the slice holds replaces it, so one datagram cannot replace a slice, nor stall one it
    // opened with a wrong size.
    uint32_t rivalBytes;
    int rivalBlocks;
    uint8_t* data; // nrBlocks blocks; the tail of a short last block is zero, as the encoder saw
    uint8_t* pool; // kept FEC blocks
    RxFecEntry* entries;
    RxStripe* stripeState; // stripes below nrBlocks only: others carry no data block
};

// Counters of the stream; read by the progress line and the summary.
struct RxCounters {
    uint64_t ignored;    // malformed, out of range or contradictory datagrams
    uint64_t duplicates; // blocks that were already here
    uint64_t fecRepairs; // data blocks rebuilt from FEC blocks
};

// Where a slice number lies relative to the two slices in assembly.
enum : int { RX_BEHIND = -1, RX_IN_WINDOW = 0, RX_AHEAD = 1 };

// Result of storing a block.
enum : int {
    RX_STORED = 0,    // kept (a FEC block may have completed a stripe)
    RX_USELESS = 1,   // valid but not needed (duplicate, already rebuilt, behind)
    RX_REJECTED = 2,  // malformed or out of range: counted in `ignored`
    RX_OUT_AHEAD = 3, // a slice beyond the two in assembly
    RX_END_MARK = 4,  // a FEC block of the empty end-of-stream slice
};

struct RxStream {
    int blockSize;         // 0 until known
    int capacityBlockSize; // block size the buffers were allocated for
    uint32_t nextSeq;      // next slice for the output
    int64_t endSeq;        // the empty end-of-stream slice, -1 until seen
    bool fecRepair;
    RxSlice slots[2];       // slices nextSeq and nextSeq + 1, at index seq & 1
    int64_t handedBytes[2]; // sizes of slices nextSeq - 2 and nextSeq - 1, at index seq & 1;
                            // -1 before the stream has them
    RxCounters counters;
};

// Allocates the slot buffers for blockSize (again only when it grows) and resets the stream.
void rxStreamStart(RxStream* s, int blockSize, bool fecRepair);
// Releases the slot buffers; rxStreamStart may allocate them again. Safe on a stream never
// started.
void rxStreamFree(RxStream* s);
// Where slice sliceSeq lies against the two slices in assembly: RX_BEHIND (already handed on),
// RX_IN_WINDOW (nextSeq or nextSeq + 1) or RX_AHEAD; numbers wrap, so half the number space is
// ahead and half behind.
int rxWindow(const RxStream* s, uint32_t sliceSeq);
// The slot for slice sliceSeq of byteCount bytes, opened on first use. A claim that contradicts
// the size of a slot holding blocks gives null (the caller counts it as ignored), unless it is a
// block's (isBlock) and more blocks than the slot holds made that same claim: the slot then
// starts afresh with it. Null too when sliceSeq is outside the window or byteCount is not a valid
// slice size.
RxSlice* rxSliceFor(RxStream* s, uint32_t sliceSeq, uint32_t byteCount, bool isBlock);
// The size of slice sliceSeq once handed on, when it is one of the last two; -1 otherwise.
int64_t rxHandedBytes(const RxStream* s, uint32_t sliceSeq);
// True when the slot of slice sliceSeq holds data or FEC blocks.
bool rxHoldsBlocks(const RxStream* s, uint32_t sliceSeq);
// Checks and stores a MSG_DATA payload; the header was read by the caller.
int rxStoreData(RxStream* s, const DataHeader* h, std::span<const uint8_t> payload);
// Checks and stores a MSG_FEC payload; rebuilds the stripe when enough FEC blocks are here.
// A FEC block of an empty slice that is not behind gives RX_END_MARK.
int rxStoreFec(RxStream* s, const FecHeader* h, std::span<const uint8_t> payload);
// The slice that goes to the output next when it is complete, else null.
RxSlice* rxReadySlice(RxStream* s);
// Frees the slot of nextSeq, remembers its size and moves on to the next slice.
void rxAdvance(RxStream* s);
inline bool rxComplete(const RxSlice* s) {
    return s->byteCount >= 0 && s->haveCount == s->nrBlocks;
}

// ---- SHA-256 (sha256.cpp) ----

struct evp_md_ctx_st;

// A digest under way, libcrypto's.
struct Sha256 {
    evp_md_ctx_st* ctx;
    bool failed; // libcrypto failed: sha256Final will say so
};
// Starts a digest. Any thread; a Sha256 is used by one thread at a time.
void sha256Init(Sha256* h);
// Adds len bytes (any length, in any number of calls) to the digest.
void sha256Update(Sha256* h, const uint8_t* data, size_t len);
// Writes the 32-byte digest of everything added and releases the digest: 0, or -1 when libcrypto
// failed at any step (digest then unset). h must be started again before further use.
[[nodiscard]] int sha256Final(Sha256* h, uint8_t digest[32]);
// Releases what sha256Init took when sha256Final will not be called (an abandoned stream).
void sha256Discard(Sha256* h);
// Parses 64 hex digits; -1 on anything else.
[[nodiscard]] int parseSha256(const char* text, uint8_t digest[32]);
// The digest as 64 lower-case hex digits and a terminating zero.
void formatSha256(const uint8_t digest[32], char out[65]);

// ---- Writer thread (writer.cpp) ----

enum : int { RX_WRITER_IDLE = 0, RX_WRITER_RUNNING, RX_WRITER_DONE, RX_WRITER_FAILED };

// The slice buffers between the receiving thread and the writer thread, for as long as the
// receiver lives. A complete slice is handed over by pointer, never copied: the receiving thread
// puts its buffer into the queue (a ring of entries; positions only grow) and takes a free one from
// the free stack in exchange; the writer puts every buffer it wrote back on the stack. writerStart
// sets every field for a transfer's block size, and writerClose releases the buffers.
struct RxQueue {
    int count;           // queue entries
    size_t capacity;     // bytes of every buffer: the largest slice
    uint8_t** entries;   // queued buffers, at position % count for [written, queued)
    size_t* lengths;     // bytes of the queued slice in each entry
    uint8_t** freeStack; // free buffers; the top is at freeCount - 1 (under mutex)
    std::atomic<int> freeCount;
    uint8_t* spare[2];             // the two buffers the slices in assembly start with
    uint8_t** all;                 // every buffer, for releasing them (count + 2)
    size_t budget;                 // bytes that may wait for the disk
    std::atomic<uint64_t> queued;  // entries handed to the writer
    std::atomic<uint64_t> written; // entries written out
    std::atomic<uint64_t> bytesQueued;
    std::atomic<uint64_t> bytesWritten; // also the output's offset: it is written from 0
    uint64_t signalled;     // bytesQueued when the writer was last woken (receiving thread only)
    std::atomic<int> state; // RX_WRITER_*; the writer thread publishes its end here
    pthread_mutex_t mutex;  // initialised by writerInit, for the receiver's whole life
    pthread_cond_t cond;
    bool closing; // under mutex: no more data will come
    bool threadStarted;
    pthread_t thread;
};

// Where one transfer's stream goes. A plain record, started afresh with = {} by writerOpen, so
// that nothing of one --loop transfer's output reaches the next.
struct RxOutput {
    int fd = -1;   // the file, device or standard output
    bool ownsFd;   // close fd at the end
    bool isDevice; // block device: flushed with its cache
    bool syncable; // regular file or device
    // A looping receiver's existing file: an empty stream leaves it as it is, so that one forged
    // end of stream cannot wipe the last copy.
    bool keepWhenEmpty;
    bool endOfStream; // writerFinish: the stream reached its end (not an abandoned transfer)
    // A file or device given by name, written from offset 0 and not through a filter: what is
    // written goes to the disk as the stream goes on, and leaves the page cache once it is there.
    bool dropBehind;
    uint64_t dropped;  // bytes written out and dropped from the page cache
    int filterFd = -1; // the filter's standard input, or -1
    pid_t filterPid;   // the filter until it is collected (by the writer thread while it runs)
    pid_t filterGroup; // its process group, for ending all of it; set once, by writerOpen
    const char* pipeCommand;
    char outputName[4096];
    // A regular file is written as outputName + ".part" and renamed once complete and flushed,
    // so that a half copy never stands under the real name.
    char partName[4101];
    bool partPending; // partName holds this transfer's copy, not renamed yet
    bool hadCopy;     // a regular file stood under outputName when the transfer began
    bool keepPartial; // an incomplete partName stays (--keep-partial)...
    bool began;       // ...once data of the transfer began to arrive (set before writerClose)
    bool abandoned;   // writerAbandon: what is left unwritten is given up
    bool hashing;
    Sha256 sha;
    uint8_t digest[32];
    char error[512]; // why the writer failed; read once state is RX_WRITER_FAILED
};

// The writer: the long-lived queue and the current transfer's output.
struct RxWriter {
    RxQueue queue;
    RxOutput output;
};

// Makes the queue's lock and condition, once for the receiver's life (writerRelease undoes it).
void writerInit(RxWriter* w);
void writerRelease(RxWriter* w);
// Opens the output of the transfer (and starts the filter command) before any thread exists.
// Returns 0, or -1 after printing why; `exitStatus` tells which status fits (bad path or
// terminal: RX_EXIT_USAGE or RX_EXIT_OUTPUT).
[[nodiscard]] int writerOpen(RxWriter* w, const ReceiverConfig* cfg, int transferNo,
                             int* exitStatus);
// Allocates the buffers for slices of up to MAX_BLOCKS_PER_SLICE blocks (so many that about
// bufferBytes of ordinary slices fit, at least four; the budget is at least two of the largest
// slices) and starts the thread. The two spare buffers are for the slices in assembly.
void writerStart(RxWriter* w, size_t bufferBytes, int blockSize);
// True when a slice of len bytes can be handed over now (receiving thread).
bool writerHasRoom(const RxWriter* w, size_t len);
// Queues the full buffer (len bytes of the stream) and returns a free buffer in exchange; the
// caller checked writerHasRoom. Wakes the writer once an eighth of the budget waits.
uint8_t* writerExchange(RxWriter* w, uint8_t* full, size_t len);
// Bytes the output can take (a file: the free space of its file system plus what the file holds
// now, which truncation frees; a device: its size). False when it cannot be told (standard
// output, a filter, nothing, or a failed query).
bool writerRoom(const RxWriter* w, const ReceiverConfig* cfg, uint64_t* room);
// Wakes the writer for whatever waits (the receiving thread, now and then).
void writerNudge(RxWriter* w);
// The end of the stream: the thread drains the queue, ends the filter, flushes to stable storage,
// completes the digest and turns RX_WRITER_DONE (or RX_WRITER_FAILED).
void writerFinish(RxWriter* w);
// Once the writer is done and its copy checked: a file written as NAME.part takes its real name
// and the directory is flushed. -1 after recording why (RX_WRITER_FAILED). A copy that fails its
// check is never published, so the last good copy under NAME stays. Receiving thread only.
[[nodiscard]] int writerPublish(RxWriter* w);
// Joins the thread when it ran, releases the buffers and closes what is still open. A filter of
// a transfer that did not finish (or one not collected) is ended with its whole process group:
// SIGTERM, half a second, then SIGKILL. After writerAbandon a thread still writing is not waited
// for: it is cancelled, so the call never blocks for long.
void writerClose(RxWriter* w);
// Gives up what the writer has not written yet (the transfer failed, or the output did not keep
// its time limit); takes effect in writerClose. Receiving thread only.
void writerAbandon(RxWriter* w);

// ---- The session (session.cpp) ----

enum : int {
    RX_PHASE_DISCOVER = 0, // looking for the sender, joining
    RX_PHASE_JOINED,       // admitted, waiting for the start
    RX_PHASE_RECEIVING,    // blocks are coming
    RX_PHASE_FLUSHING,     // the end arrived: the writer drains and flushes
    RX_PHASE_LINGER,       // end confirmed; confirming repeats for a moment
    RX_PHASE_DONE,
};

constexpr int RX_BATCH = 64;
constexpr size_t RX_DATAGRAM_MAX = 65536;
constexpr int RX_MAX_GROUPS = 16;

struct RxBatch {
    uint8_t* buffers; // RX_BATCH x RX_DATAGRAM_MAX
    sockaddr_in from[RX_BATCH];
    iovec iov[RX_BATCH];
    mmsghdr msgs[RX_BATCH];
    // Room for the arrival address, the ttl and the coalesced datagram size together.
    alignas(cmsghdr) char control[RX_BATCH][128];
};

struct Receiver {
    ReceiverConfig cfg;
    ReceiverHooks hooks;
    InterfaceDesc* netIf;
    int sock;
    bool arrivalInfo; // IP_PKTINFO is on
    RxBatch* batch;
    uint32_t groups[RX_MAX_GROUPS];
    int groupCount;
    FILE* logFile;

    // One transfer.
    int phase;
    int status;
    bool senderKnown;
    sockaddr_in sender;     // port portBase + 1
    int64_t senderChosenMs; // when an announcement chose the sender
    bool announcerDropped;  // a chosen announcer never answered; sender still names it
    bool async;             // the sender announced that it runs without return channel
    bool admitted;          // the sender gave this receiver a slot
    bool answering;         // admitted and expected to answer
    bool joinsSent;
    bool tookPart;               // admitted, or listening to an asynchronous sender
    int slot;                    // -1 when unknown
    uint32_t announcedBlockSize; // from the sender's announcement, 0 before
    int64_t startMs, lastHeardMs, nextJoinMs, nextStartMs, firstBlockMs, endMs, lingerUntilMs;
    int64_t helloSeenMs; // a new announcement during the transfer, -1 none
    int64_t nextProgressMs, lastProgressMs, nextNudgeMs;
    uint64_t lastProgressBytes;
    bool progressTty;    // standard error is a terminal: the progress line is rewritten in place
    int transferNo;      // 1 for the first transfer; later ones wait between transfers
    bool stoppedWaiting; // stopped before this transfer began, after an earlier one
    bool runningNoticePrinted;
    bool waitingForRoom;
    int aheadRun;           // consecutive blocks of slices beyond the window
    int64_t lastInWindowMs; // last block or request for a slice in (or behind) the window
    int64_t lostSlice;
    int lostBlocks;
    uint64_t datagrams, ignored, resends, delivered;
    RxStream stream;
    RxWriter writer;
    uint8_t* ownData[2]; // the stream's slot buffers while the writer's are in use

    // Keyed mode (--key): the envelope layer; null without a key.
    SealReceiver* seal;
    uint64_t droppedAtStart; // the envelope layer's drops when this transfer began
    bool keyNoticeGiven; // said once: keyed datagrams at a receiver without a key, or the reverse
    RateLimit unopenedLine; // the line about datagrams that did not open
    // Addresses something authentic came from: only from others can "another key" be guessed.
    uint32_t openedFrom[8];
    int openedFromCount;
    RateLimit skewLine; // the line about an announcement whose clock is too far from ours
    // Tests only (BROLVANE_TEST_CLOCK_SHIFT, seconds): added to this machine's clock where
    // announced clocks are compared with it.
    int64_t clockShiftMs;
    // What the sender told in its keyed-only messages: the stream's length (0 unknown) and, with
    // the end, its SHA-256.
    uint64_t streamLength;
    bool lengthNoted;
    bool senderDigestKnown;
    uint8_t senderDigest[32];
    bool verified;
    // Tests only (BROLVANE_TEST_DAMAGE_AT): the stream offset of a byte altered on its way to the
    // output, which the check against the sender's digest must catch; -1 none.
    int64_t damageAt;

    // Between transfers: the end slice of the last one, confirmed again when asked.
    int64_t previousEnd;
    sockaddr_in previousSender;
};

// Milliseconds of the monotonic clock: every deadline and age of the session is in it.
int64_t rxNowMs();
// The sender's port (portBase + 1): where messages to it go, and where its own come from.
inline uint16_t rxControlPort(const Receiver* r) {
    return uint16_t(r->cfg.portBase + 1);
}

// session.cpp: the transfer ends with the status after the message (an error on standard error
// even with --quiet); an admitted receiver leaves the sender first. Nothing after the first call.
void rxFail(Receiver* r, int status, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The incomplete-stream ending: why, then the bytes received.
void rxFailIncomplete(Receiver* r, const char* why);
// The output-failure ending, with why the writer failed.
void rxFailOutput(Receiver* r);
// A datagram from the followed sender's address that this receiver takes as the sender's (keyed:
// one that opened, whatever it carries; plain: any): the sender was heard now.
void rxHeard(Receiver* r, const sockaddr_in* from, int64_t now);
// When --timeout (the silence limit) runs out for the sender last heard: the receiver is gone by
// then, its leave repeats included. INT64_MAX without a limit.
int64_t rxGoneByMs(const Receiver* r);
// Sends a message that is an opcode alone (MSG_LEAVE, MSG_START) to `to`; a failed send is a lost
// datagram, which the protocol repeats.
void rxSendOpcode(Receiver* r, uint16_t opcode, const sockaddr_in* to);

// keyed.cpp: the envelope of every datagram in keyed mode, and what a plain receiver says of
// sealed ones. Opens msg in place; returns false when it is not for this receiver, else true
// with the plain message in *plain.
bool rxOpenDatagram(Receiver* r, std::span<uint8_t> msg, const sockaddr_in* from, int64_t now,
                    std::span<const uint8_t>* plain);

// Keyed mode: true while another session may be taken (before a transfer, or once the joined
// sender has been silent for a while): joins then also go to the discovery session and to the
// candidate sessions, whose reply would be followed.
bool rxKeyedSearching(const Receiver* r, int64_t now);
// Keyed mode: joins under every candidate session heard from an address that may be joined,
// each with this receiver's challenge for it.
void rxJoinCandidates(Receiver* r);
// Sends bytes as they are (sealed already in keyed mode), through the send hook when there is one.
ssize_t rxSendRaw(Receiver* r, const void* data, size_t len, const sockaddr_in* to);

// Keyed mode: the sender stopped before the end (SEAL_ABORT_* reason): the transfer ends as
// incomplete at once, saying why. Nothing happens before this receiver took part, nor once the
// stream reached its end; a loop that waits for its next transfer notes it and goes on waiting.
void rxOnAbort(Receiver* r, uint8_t reason);

// joining.cpp: joins, announcements, join replies, leaving.
// One join (this receiver's capabilities and buffer size) to address (network byte order) at the
// sender's port; remembers that a join went out.
void rxSendJoinTo(Receiver* r, uint32_t address);
// A join to the named target, else to the known sender, else to every address a sender hears.
void rxSendJoins(Receiver* r);
// An announcement (rehello: of a transfer already running): chooses the sender while discovering,
// then joins, listens or notes a transfer that runs without this receiver, as the phase says.
void rxOnHello(Receiver* r, std::span<const uint8_t> msg, const sockaddr_in* from,
               const RxArrival* arrival, bool rehello, int64_t now);
// A join reply: admission (reception begins), refusal (the transfer fails with RX_EXIT_REFUSED),
// or a reply this receiver must not follow (another sender, another interface, a late one).
void rxOnJoinReply(Receiver* r, std::span<const uint8_t> msg, const sockaddr_in* from,
                   const RxArrival* arrival, int64_t now);
// Once per transfer: says that a transfer runs without this receiver, and leaves that sender in
// case it admitted this receiver and the answer was lost.
void rxNoteRunningWithout(Receiver* r, const sockaddr_in* from);
// True when the datagram starts the transfer of the sender this receiver joined, whose answer
// was lost: the receiver then takes part as if admitted.
bool rxAdoptTransfer(Receiver* r, std::span<const uint8_t> msg, const sockaddr_in* from);
// The slice number and size that a data block, FEC block or acknowledgement request names; false
// when the message is none of them or too short to be one.
bool rxReadSliceClaim(std::span<const uint8_t> msg, uint32_t* sliceSeq, uint32_t* sliceBytes);
// Asks the kernel for each datagram's arrival interface (and destination) while the sender is
// chosen, or always when the datagram hook records them.
void rxSetArrivalInfo(Receiver* r, bool on);
// The slices in assembly and the writer for this block size; the phase becomes JOINED.
void rxBeginReception(Receiver* r, int blockSize);

// reception.cpp: data, FEC blocks, acknowledgement requests and the end of the stream.
// A data block, FEC block or acknowledgement request; anything not from the joined sender is
// counted as ignored.
void rxOnTransferMessage(Receiver* r, uint16_t op, std::span<const uint8_t> msg,
                         const sockaddr_in* from, int64_t now);
// Hands the complete slices that are next in order to the writer while it has room.
void rxDeliverReady(Receiver* r);
// The writer has flushed everything: check the SHA-256, give the copy its name, confirm the end,
// linger. A writer that failed fails the transfer instead.
void rxOnFlushed(Receiver* r, int64_t now);
// Answers allowed: admitted, answering, and the mayAnswer hook agrees.
bool rxMayAnswer(Receiver* r);

// ---- Progress and summary (report.cpp) ----

// The progress line: rewritten in place on a terminal, plain periodic lines otherwise.
void rxShowProgress(Receiver* r, int64_t now);
// Ends a pending progress line.
void rxEndProgress(Receiver* r);
// The operator's messages: rxLinePrefix() and the text on standard error (not with
// --quiet unless error is set), and the same line in the log file.
void rxNote(Receiver* r, bool error, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The summary line of a transfer.
void rxSummary(Receiver* r, const TransferReport* report);
