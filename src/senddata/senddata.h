// The sender engine: slices, their transmission, the sender loop with acknowledgements and
// retransmissions, the return-channel reader, and the FEC preparation thread.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>

#include <array>
#include <atomic>

#include "config/config.h"
#include "net/net.h"
#include "pipeline/pipeline.h"
#include "protocol/protocol.h"
#include "seal/seal.h"
#include "stats/stats.h"

struct ParticipantTable;

enum : int32_t {
    SLICE_FREE = 0,
    SLICE_FILLED = 1,    // cut; the first pass has not sent every block
    SLICE_SENT = 2,      // every block sent once; acknowledgements in progress
    SLICE_CONFIRMED = 3, // every receiver ready; its bytes went back to the reader
    SLICE_RETIRED = 4,   // done; waits to go back to the free-slice ring in order
};

struct Slice {
    uint32_t ringOffset; // first byte's place in the data buffer
    int32_t sliceSeq;
    int32_t byteCount; // 0 marks the end of the stream
    int32_t resumeBlock;
    int32_t state;
    Bitmap missingBlocks; // reported missing since the last acknowledgement request
    Bitmap resentBlocks;  // resent since the last acknowledgement request
    int32_t retryCount;
    std::array<uint8_t, ACK_REQUEST_SIZE> ackRequest; // wire form, with readyMask inside
    Bitmap answeredMask;
    int32_t readyCount;
    int32_t answeredCount;
    int32_t retransmitPending;
    int32_t highestSkipped;
    uint8_t* fecArea;
};

// The receivers that confirmed the whole slice: the bitmap inside the acknowledgement request.
inline uint8_t* readyMask(Slice* s) {
    return s->ackRequest.data() + ACK_REQUEST_READY_AT;
}
inline bool readyBit(const Slice* s, int i) {
    return bitmapTest(s->ackRequest.data() + ACK_REQUEST_READY_AT, i);
}
inline void setReadyBit(Slice* s, int i) {
    bitmapSet(readyMask(s), i);
}
inline void clearReadyBit(Slice* s, int i) {
    bitmapClear(readyMask(s), i);
}

// How the blocks of a pass go out. Each path falls back to the next slower one, once and for the
// rest of the transfer, when the platform refuses it on its first try.
enum : int32_t {
    SEND_PATH_SINGLE = 0, // one datagram per system call
    SEND_PATH_MMSG = 1,   // one sendmmsg per batch
    SEND_PATH_GSO = 2,    // one send per batch, cut into datagrams by UDP segmentation offload
};

// For tests only: the environment variable BROLVANE_TEST_SEND_PATH ("single", "mmsg" or "gso"),
// read once at engine start-up, chooses the first path tried; "single" turns batching off.
// Without it the fastest path the kernel knows is tried first.
constexpr const char* SEND_PATH_VARIABLE = "BROLVANE_TEST_SEND_PATH";

// Keyed mode with seal workers: what the sender thread collects for each block, for a worker to
// seal. The counter was reserved in send order on the sender thread.
struct SealJob {
    const uint8_t* payload;
    int32_t length; // payload bytes
    uint64_t counter;
};

// One batch's blocks: their headers, the pieces each datagram is sent from and, keyed, the sealed
// datagrams, each at k * segmentSize (pieces then point there, one piece per datagram and an
// empty second one).
struct BatchSide {
    std::array<std::array<uint8_t, DATA_HEADER_SIZE>, MAX_BATCH_DATAGRAMS> headers;
    std::array<iovec, 2 * MAX_BATCH_DATAGRAMS> pieces; // each block's header, then its payload
    std::array<SealJob, MAX_BATCH_DATAGRAMS> jobs;     // with seal workers only
    std::array<uint8_t, MAX_BATCH_DATAGRAMS * SEAL_MTU_PAYLOAD> sealed;
};

// Consecutive blocks of one pass waiting to go out together, on the sender thread. The payloads
// are not copied: they stay in the data buffer or the FEC storage until the batch is sent. With
// seal workers there are two sides: while the workers seal one batch, the sender thread collects
// the next into the other side; it sends a batch once its seal is done, in order.
struct BlockBatch {
    int32_t path;
    int32_t limit;        // most blocks in one batch; 1 sends every block alone
    int32_t blockSize;    // payload length of every block of a batch but its last
    int32_t count;        // blocks collected into the side being filled
    int32_t bytes;        // their datagrams' length before sealing
    int32_t proven;       // the path has sent a batch: a failure now is a send failure
    int32_t announced;    // the path has been written to the log file
    int32_t refusedPath;  // the path left on its first try, with the error that refused it
    int32_t refusedErrno; // 0 when no path was refused
    int32_t segmentSize;  // datagram length of every block of a batch but its last
    int32_t filling;      // the side collected into (always 0 without seal workers)
    int32_t sealingCount; // blocks of the other side with the workers, not yet sent (0: none)
    int32_t sealingBytes; // their datagrams' length before sealing
    std::array<BatchSide, 2> sides;
};

// Seal workers: keyed mode's sealing of data blocks, off the sender thread. The sender thread
// hands one batch side at a time over; the workers claim runs of its blocks and seal each with a
// cipher context of their own. A claim is one atomic add on a word that names the batch too, so
// a claim always belongs to the batch it names, and that batch is not done before the claim is
// sealed: no worker can seal into a side that the sender thread refills. The sender thread seals
// what is still unclaimed itself once it needs the batch, rather than wait for a worker to wake.
constexpr int MAX_SEAL_WORKERS = CRYPTO_THREADS_LIMIT;
// Workers started by default: one fewer than the cores the process may use, and no more than
// this: a seal costs about as much as a send, so a few workers keep up with the sender thread,
// and more would each wake for every batch to seal a share too small to matter.
constexpr int DEFAULT_SEAL_WORKERS_MAX = 4;

struct SealWorkers;
struct SealWorkerSlot {
    SealWorkers* pool;
    pthread_t thread;
    evp_cipher_ctx_st* ctx;
};

struct SealWorkers {
    int32_t count; // started; 0: blocks are sealed on the sender thread
    SealKey* key;  // the sender's key: its context is the sender thread's own
    int32_t segmentSize;
    BatchSide* sides; // the block batch's two sides
    std::array<SealWorkerSlot, MAX_SEAL_WORKERS> slots;
    // The batch handed over: hand-over number (15 bits), side (1), blocks (16), next block to
    // claim (32). Written whole by the sender thread, claimed from by adding to the low half.
    std::atomic<uint64_t> claims;
    std::atomic<uint32_t> generation; // hand-overs; the workers wait on it (futex word)
    std::atomic<uint32_t> sealed;     // blocks of the batch sealed; the sender waits on it (futex)
    std::atomic<int32_t> sleepers;    // workers waiting on `generation`
    std::atomic<int32_t> senderWaits; // the sender thread waits on `sealed`
    std::atomic<int32_t> failed;      // a seal failed
    std::atomic<bool> stop;
    int32_t blocks; // of the batch handed over; sender thread only
};

constexpr int MESSAGE_SLOTS = 256;

struct MessageSlot {
    int32_t receiver;   // slot in the participant table
    int64_t receivedUs; // when the reader took it from the socket, on the monotonic clock
    bool decline;       // keyed: the message came as a decline (a leave with its trailer)
    std::array<uint8_t, RECEIVE_BUFFER_SIZE> message;
};

// Most datagrams the return-channel reader takes from its socket in one system call.
constexpr int READER_BATCH = 64;
// Receive-buffer bytes asked for per admitted receiver: room for a few answers from each, so that
// a thousand receivers answering one request at once lose none before the reader drains them.
constexpr int RECEIVE_BUFFER_PER_RECEIVER = 4096;

// The reader's vectors for recvmmsg, laid once when the reader starts: header i points at message
// slot i (keyed mode: the first READER_BATCH at the envelopes), so that a call costs only what it
// receives. They live in the engine state, since a cancelled thread's locals are not released.
struct ReaderBatch {
    std::array<mmsghdr, MESSAGE_SLOTS> headers;
    std::array<iovec, MESSAGE_SLOTS> pieces;
    std::array<sockaddr_in, MESSAGE_SLOTS> sources;
    // Keyed mode: the envelopes, longer than a slot's message; opened into the slots.
    std::array<std::array<uint8_t, RECEIVE_BUFFER_SIZE + SEAL_OVERHEAD>, READER_BATCH> sealed;
};

struct EngineState {
    // Return-channel part.
    pthread_t readerThread;
    int rxSocket;
    PcRing* incomingQueue; // "msg:incoming"
    PcRing* freeQueue;     // "msg:free-queue"
    MessageSlot messageSlots[MESSAGE_SLOTS];
    ReaderBatch readerBatch;
    // Answers still owed to the pending slice's request, as the sender thread last saw them: the
    // reader lets a burst gather while many are still to come.
    std::atomic<int32_t> answersOwed;
    SenderConfig* config;
    ParticipantTable* participants;
    // Sending part.
    DataRing* dataRing;
    SenderStats* stats;
    int engineSocket;
    BlockBatch batch;
    SealWorkers sealWorkers;
    Slice slices[2];
    PcRing* freeSlices; // "free slices"
    uint8_t* fecStore;
    pthread_t fecThread;
    PcRing* fecReady; // "fec data"
    // How the sending ended: 1 when the end of the stream reached every remaining receiver
    // (in asynchronous mode: when it was sent).
    int streamDelivered;
};

// Threads: the main thread starts and releases the engine; the reader thread (messageReaderMain)
// queues receivers' messages; the sender thread (netSenderMain) runs the sender loop and does
// every send of the engine; with FEC, the FEC thread (fecThreadMain) cuts and encodes slices ahead
// of it. Each declaration below names the thread that calls it.

// Builds the engine state without starting a thread: chooses the starting slice size (it writes
// config->sliceSize), prepares the block batch for `sock`, and with FEC sets the code up and
// allocates the FEC store; creates the message and slice rings with every slot free. The socket,
// records and data ring stay the caller's. Never returns null. Main thread, or a test's thread.
EngineState* initEngineState(DataRing* dataRing, int sock, SenderConfig* config,
                             ParticipantTable* participants, SenderStats* stats);
// Starts the reader, the FEC thread (with FEC), the seal workers (keyed, startSealWorkers) and the
// sender thread, whose handle goes to dataRing->senderThread. Main thread, once, on a state from
// initEngineState.
void startEngineThreads(EngineState* state);
// Both of the above: the engine of one transfer, running. Main thread, once per transfer.
EngineState* launchEngine(DataRing* dataRing, int sock, SenderConfig* config,
                          ParticipantTable* participants, SenderStats* stats);
// After the sender thread has been joined: stops the FEC thread and the seal workers and frees
// the engine state. Main thread.
void releaseEngine(EngineState* state);
// Frees a state whose threads never started or have all ended, but for seal workers, which it
// stops: its rings and FEC store (not the caller's records, socket or data ring). Null does
// nothing.
void freeEngineState(EngineState* state);

// Thread bodies, started by launchEngine. The reader waits for a free message slot, then for
// datagrams, for ever; it is cancelled by the sender thread at its end. It first grows the
// socket's receive buffer for the admitted receivers, then takes up to READER_BATCH datagrams
// (no more than free slots) per system call and queues the admitted receivers' ones in arrival
// order with one hand-over per batch; while many answers are owed it pauses briefly after a short
// batch. The sender thread returns when the transfer is over, after marking the end of
// freeMemRing. The FEC thread waits for a free slice slot or for data for ever; releaseEngine
// cancels it.
void* messageReaderMain(void* state);
void* netSenderMain(void* state);
void* fecThreadMain(void* state);

// Slice making waits for this many blocks of input, or for the end of the stream, before it cuts:
// a slice cut from a trickle of input would cost a whole acknowledgement round for a few blocks.
constexpr int SLICE_MIN_BLOCKS = 10;

// Cuts slice number n from the data buffer: sender thread without FEC, FEC thread with FEC.
// Blocks: first until a slice slot is free (one returns when the sender thread retires a slice),
// then until SLICE_MIN_BLOCKS blocks of data are in the buffer or the stream has ended. The slice
// takes at most sliceSize blocks of what is there, in whole blocks unless less than one is left; 0
// bytes is the end of the stream. The slice is SLICE_FILLED; never returns null. With a return
// channel the sender loop calls it only once those waits would end at once, so that a slow input
// never keeps the loop from its receivers' messages.
Slice* makeSlice(EngineState* state, int n);
// True when makeSlice would return at once: a slice slot is free and the data buffer holds
// sliceInputWanted bytes or the stream has ended. Sender thread, without FEC.
bool sliceCanBeCut(const EngineState* state);
// The input bytes that makeSlice waits for: SLICE_MIN_BLOCKS whole blocks. Any thread.
uint32_t sliceInputWanted(const SenderConfig* config);
// First byte of data block b of the slice in the data buffer (blocks never straddle its end).
// Any thread that holds the slice.
uint8_t* blockInRing(const EngineState* state, const Slice* slice, int b);
// Counts receiver as having answered the slice's current request, once. Sender thread.
void noteAnswer(Slice* slice, int receiver);
// Marks the slice retired and hands retired slots back to the free-slice ring in order. Sender
// thread.
void retireSlice(EngineState* state, Slice* slice);

// The slice-size policy (slice_size.cpp), on config->sliceSize, sliceSizeSettled and, with FEC,
// maxSliceSize. The starting size for the configuration (and, with FEC, the cap of maxSliceSize):
// set by initEngineState on the main thread before any engine thread starts.
void chooseStartingSliceSize(SenderConfig* config);
// After a confirmed slice: grows the size by a quarter, up to maxSliceSize, while it is not
// settled (half duplex only). Sender thread, from completeSlice.
void growSliceSize(SenderConfig* config);
// Before a repeated request for a slice whose retransmission skipped a block short of its end:
// halves the size, to no less than the highest block skipped and 32, and settles it (half duplex
// only). Sender thread, from requestSliceAck.
void reduceSliceSize(SenderConfig* config, const Slice* slice);
// The current size, read whole: makeSlice reads it on the FEC thread while the sender thread may
// be changing it. Any thread.
int loadSliceSize(const SenderConfig* config);

// Sender loop arithmetic, on the sender thread: the running average of the reply time in
// microseconds after a message that arrived elapsedUs after the wait began, following `timeouts`
// time-outs.
int32_t nextReplyAverage(int32_t average, int64_t elapsedUs, int timeouts);

// What a transmission pass did.
enum : int32_t {
    PASS_WRONG_STATE = 0, // the slice is not in the state the pass needs: nothing was sent
    PASS_INTERRUPTED = 1, // a receiver's message is waiting; the pass goes on from resumeBlock
    PASS_COMPLETE = 2,    // every block of the pass is sent
};

// Transmission (sender thread); every send waits in the rate governors first. A pass collects its
// blocks into batches and sends every batch before anything else goes out (an announcement) and
// before it returns. The first pass (retransmit 0) needs SLICE_FILLED, sends every data block and
// then the FEC blocks from resumeBlock, stops after any block that leaves a message waiting, and
// once complete makes the slice SLICE_SENT. A retransmission pass (retransmit 1) needs SLICE_SENT
// and sends, from block 0 and in one go, the data blocks reported missing and not yet resent.
int transmitSlice(EngineState* state, Slice* slice, int retransmit);
// Collect MSG_DATA for block i, MSG_FEC for FEC block j (collectBlock); the caller sends the batch.
void transmitDataBlock(EngineState* state, Slice* slice, int i);
void transmitFecBlock(EngineState* state, Slice* slice, int j);

// Batches of blocks (batch.cpp). prepareBlockBatch chooses the path and the largest batch for
// the engine's socket and configuration: as many blocks as fit 64 KiB of UDP payload, or one
// when a governor loaded from a module is attached. Engine start-up, before the sender thread.
void prepareBlockBatch(EngineState* state);
// Paces one block datagram (16-byte header, then plen payload bytes) through the governors and
// adds it to the batch; the header is copied, the payload must stay in place until the batch is
// sent. Every block collected is sent first when a governor could wait before this datagram;
// the batch goes out once full or when this block is shorter than a whole block (with seal
// workers: the batch goes to the workers, and the one they sealed before goes out).
void collectBlock(EngineState* state, const uint8_t* header, const uint8_t* payload, int plen);
// Sends every block collected, in order, to the data address (nothing when none are collected),
// waiting for the seal workers' part first; nothing is left with the workers. A send failure ends
// the process with "Could not broadcast data packet to %s:%d (%s)\n", a failed seal with "Could
// not seal a data block\n".
void sendBlockBatch(EngineState* state);

// Seal workers (seal_workers.cpp). The number a configuration asks for: --crypto-threads
// (config->cryptoThreads >= 0), else one fewer than the cores this process may run on, at most
// DEFAULT_SEAL_WORKERS_MAX; 0 in plain mode. Any thread.
int sealWorkersWanted(const SenderConfig* config);
// Starts the workers the configuration asks for, each with its own copy of the sender's sealing
// key (the session's key: call it after admission), when blocks go out in batches; otherwise, or
// when a copy or a thread cannot be made, none (the blocks are then sealed on the sender thread,
// and a failure is written to the log file). Main thread (or a test's), before the sender thread.
void startSealWorkers(EngineState* state);
// Stops and joins the workers and frees their keys; nothing when none run. The batch handed over
// last is finished first. The thread that started them, once the sender thread has ended.
void stopSealWorkers(EngineState* state);
// Sender thread: hands the first `blocks` blocks of batch side `side` (0 or 1) over; the batch
// handed over before must have been waited for.
void sealWorkersHandOver(SealWorkers* pool, int side, int blocks);
// Sender thread: seals what the workers have not claimed of the batch handed over, then waits
// until every block of it is sealed. False when a seal failed.
[[nodiscard]] bool sealWorkersWait(SealWorkers* pool);

// Ends a pass (sender thread): sends the slice's acknowledgement request, after shrinking the
// slice size (half duplex) when a repeated request follows a pass that skipped blocks. In
// asynchronous mode a slice with data is completed instead, and with FEC the end-of-stream slice
// gets no request either, except in keyed mode, where the end's request carries the stream's
// SHA-256 (sendEndOfStream). Returns 0.
int requestSliceAck(Slice* slice, SenderConfig* config, DataRing* dataRing, SenderStats* stats,
                    int sock);
// Confirms the slice (once), lets the slice size grow while it is not settled (half duplex), and
// hands its bytes back to the reader through freeMemRing. Sender thread.
void completeSlice(Slice* slice, SenderConfig* config, DataRing* dataRing, SenderStats* stats);
// Computes the slice's FEC blocks into its fecArea. FEC thread, before the slice is handed over.
void encodeSliceFec(EngineState* state, Slice* slice);
