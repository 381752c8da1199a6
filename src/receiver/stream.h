// The stream and its slices (slices.cpp): the two slices in assembly, their blocks and FEC
// repair, and the order in which complete slices leave for the output. Receiving thread only.
#pragma once

#include <stdint.h>

#include <span>

#include "protocol/protocol.h"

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
// The positions and counters of a new transfer (first slice next, no end seen, nothing counted),
// before its block size is known; the buffers stay.
void rxStreamRestart(RxStream* s);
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
