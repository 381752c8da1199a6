// Assembles the two slices in reception from data and FEC blocks. Every field of a block is
// checked before it is used, and the lost data blocks of a stripe are rebuilt as soon as as many
// FEC blocks of that stripe are here as data blocks are missing.
#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "fec/fec.h"
#include "log/log.h"
#include "receiver/stream.h"

static void freeSlotBuffers(RxSlice* sl) {
    free(sl->data);
    free(sl->pool);
    free(sl->entries);
    free(sl->stripeState);
    sl->data = sl->pool = nullptr;
    sl->entries = nullptr;
    sl->stripeState = nullptr;
}

void rxStreamRestart(RxStream* s) {
    s->nextSeq = 0;
    s->endSeq = -1;
    s->counters = RxCounters{};
}

void rxStreamStart(RxStream* s, int blockSize, bool fecRepair) {
    assert(blockSize > 0 && "the block size is checked when it arrives");
    if (blockSize > s->capacityBlockSize) {
        size_t bytes = size_t(MAX_BLOCKS_PER_SLICE) * size_t(blockSize);
        for (RxSlice& sl : s->slots) {
            freeSlotBuffers(&sl);
            sl.data = static_cast<uint8_t*>(allocZeroed(bytes));
            sl.pool = static_cast<uint8_t*>(allocZeroed(bytes));
            sl.entries =
                static_cast<RxFecEntry*>(allocZeroed(MAX_BLOCKS_PER_SLICE * sizeof(RxFecEntry)));
            sl.stripeState =
                static_cast<RxStripe*>(allocZeroed(MAX_BLOCKS_PER_SLICE * sizeof(RxStripe)));
        }
        s->capacityBlockSize = blockSize;
    }
    s->blockSize = blockSize;
    s->fecRepair = fecRepair;
    rxStreamRestart(s);
    for (RxSlice& sl : s->slots)
        sl.byteCount = -1;
    s->handedBytes[0] = s->handedBytes[1] = -1;
}

void rxStreamFree(RxStream* s) {
    for (RxSlice& sl : s->slots)
        freeSlotBuffers(&sl);
    s->capacityBlockSize = 0;
    s->blockSize = 0;
}

int rxWindow(const RxStream* s, uint32_t sliceSeq) {
    // Slice numbers are compared as a distance so that a number far away on either side is
    // never mistaken for one in the window.
    int32_t d = int32_t(sliceSeq - s->nextSeq);
    if (d < 0)
        return RX_BEHIND;
    return d <= 1 ? RX_IN_WINDOW : RX_AHEAD;
}

static void openSlot(RxSlice* sl, uint32_t sliceSeq, uint32_t byteCount, int blockSize) {
    sl->sliceSeq = sliceSeq;
    sl->byteCount = int32_t(byteCount);
    sl->nrBlocks = blocksInSlice(byteCount, blockSize);
    sl->haveCount = 0;
    sl->have.fill(0);
    sl->stripes = 0;
    sl->poolUsed = 0;
    sl->requested = false;
    sl->rivalBytes = 0;
    sl->rivalBlocks = 0;
}

static int heldBlocks(const RxSlice* sl) {
    return sl->haveCount + sl->poolUsed;
}

// A claim of another size for an open slot: true when it may replace the slot. A slot that holds
// nothing yields at once; one that holds blocks only to blocks of one other size that outnumber
// its own, which a single forged datagram never does, while the sender's own blocks soon outvote
// one forged block that opened the slot first.
static bool rivalWins(RxSlice* sl, uint32_t byteCount, bool isBlock) {
    if (heldBlocks(sl) == 0)
        return true;
    if (!isBlock)
        return false;
    if (sl->rivalBytes != byteCount)
        sl->rivalBytes = byteCount, sl->rivalBlocks = 0;
    return ++sl->rivalBlocks > heldBlocks(sl);
}

RxSlice* rxSliceFor(RxStream* s, uint32_t sliceSeq, uint32_t byteCount, bool isBlock) {
    if (s->blockSize <= 0 || rxWindow(s, sliceSeq) != RX_IN_WINDOW)
        return nullptr;
    if (byteCount == 0 || byteCount > uint32_t(MAX_BLOCKS_PER_SLICE) * uint32_t(s->blockSize))
        return nullptr;
    if (s->endSeq >= 0 && int64_t(sliceSeq) >= s->endSeq) {
        // Data at or past the announced end: that end was not the sender's.
        s->endSeq = -1;
        s->counters.ignored++;
    }
    RxSlice* sl = &s->slots[sliceSeq & 1];
    if (sl->byteCount >= 0 && sl->sliceSeq == sliceSeq) {
        if (sl->byteCount == int32_t(byteCount))
            return sl;
        if (!rivalWins(sl, byteCount, isBlock))
            return nullptr;
        if (heldBlocks(sl) > 0)
            s->counters.ignored++; // the blocks of the losing claim
    }
    openSlot(sl, sliceSeq, byteCount, s->blockSize);
    return sl;
}

int64_t rxHandedBytes(const RxStream* s, uint32_t sliceSeq) {
    uint32_t back = s->nextSeq - sliceSeq;
    return back == 1 || back == 2 ? s->handedBytes[sliceSeq & 1] : -1;
}

bool rxHoldsBlocks(const RxStream* s, uint32_t sliceSeq) {
    const RxSlice* sl = &s->slots[sliceSeq & 1];
    return sl->byteCount >= 0 && sl->sliceSeq == sliceSeq && heldBlocks(sl) > 0;
}

static size_t blockLength(const RxSlice* sl, int block, int blockSize) {
    size_t start = size_t(block) * size_t(blockSize);
    size_t left = size_t(sl->byteCount) - start;
    return left < size_t(blockSize) ? left : size_t(blockSize);
}

static bool fecSeen(const RxStripe* st, int fecNo) {
    return (st->seen[fecNo >> 6] >> (fecNo & 63)) & 1;
}

// Up to `wanted` of the stripe's kept FEC blocks (buffers of B bytes) and their numbers; returns
// how many there are.
static int keptFec(const RxSlice* sl, const RxStripe* st, int B, int wanted, uint8_t** fec,
                   int* fecNos) {
    int k = 0;
    for (int e = st->first; e >= 0 && k < wanted; e = sl->entries[e].next, k++) {
        fec[k] = sl->pool + size_t(e) * size_t(B);
        fecNos[k] = sl->entries[e].fecNo;
    }
    return k;
}

// Rebuilds the missing data blocks of one stripe from its kept FEC blocks.
static void repairStripe(RxStream* s, RxSlice* sl, int stripe) {
    const int S = sl->stripes, B = s->blockSize;
    RxStripe* st = &sl->stripeState[stripe];
    uint8_t* data[FEC_MAX_BLOCKS] = {};
    int erased[FEC_MAX_BLOCKS] = {};
    int nData = 0, nErased = 0;
    for (int b; (b = fec_block_at(stripe, nData, S)) < sl->nrBlocks; nData++) {
        data[nData] = sl->data + size_t(b) * size_t(B);
        if (!bitmapTest(sl->have, b))
            erased[nErased++] = nData;
    }
    assert(nErased == st->missing && "missing counts follow every stored block");
    uint8_t* fec[FEC_MAX_BLOCKS] = {};
    int fecNos[FEC_MAX_BLOCKS] = {};
    if (keptFec(sl, st, B, nErased, fec, fecNos) < nErased)
        return;
    // Distinct FEC numbers below 128 and distinct ascending erasures below the stripe's block
    // count (at most 128) always give an invertible matrix: the checks above guarantee both.
    fec_decode(B, data, nData, fec, fecNos, erased, int16_t(nErased));
    for (int i = 0; i < nErased; i++)
        bitmapSet(sl->have, fec_block_at(stripe, erased[i], S));
    sl->haveCount += nErased;
    s->counters.fecRepairs += uint64_t(nErased);
    st->missing = 0;
    st->held = 0;
    st->first = -1;
}

// Adopts the slice's FEC layout. False when a stripe would hold more data blocks than the code
// allows, which no sender produces.
static bool setStripes(RxSlice* sl, int stripes) {
    sl->stripes = 0;
    sl->poolUsed = 0;
    if (fec_number_of(sl->nrBlocks - 1, stripes) >= FEC_MAX_BLOCKS)
        return false;
    int used = stripes < sl->nrBlocks ? stripes : sl->nrBlocks;
    for (int i = 0; i < used; i++)
        sl->stripeState[i] = RxStripe{0, 0, -1, {0, 0}};
    for (int b = 0; b < sl->nrBlocks; b++)
        if (!bitmapTest(sl->have, b))
            sl->stripeState[fec_stripe_of(b, stripes)].missing++;
    sl->stripes = stripes;
    return true;
}

// One data block fewer missing in its stripe: the FEC blocks kept may now rebuild the rest, or,
// with nothing missing, are not needed any more.
static void stripeGotData(RxStream* s, RxSlice* sl, int blockNo) {
    int stripe = fec_stripe_of(blockNo, sl->stripes);
    RxStripe* st = &sl->stripeState[stripe];
    st->missing--;
    if (st->missing > 0 && st->held >= st->missing)
        repairStripe(s, sl, stripe);
    else if (st->missing == 0)
        st->held = 0, st->first = -1;
}

int rxStoreData(RxStream* s, const DataHeader* h, std::span<const uint8_t> payload) {
    int w = rxWindow(s, h->sliceSeq);
    if (w != RX_IN_WINDOW)
        return w == RX_BEHIND ? RX_USELESS : RX_OUT_AHEAD;
    RxSlice* sl = rxSliceFor(s, h->sliceSeq, h->sliceBytes, true);
    if (!sl || h->blockNo >= sl->nrBlocks ||
        payload.size() != blockLength(sl, h->blockNo, s->blockSize)) {
        s->counters.ignored++;
        return RX_REJECTED;
    }
    if (bitmapTest(sl->have, h->blockNo)) {
        s->counters.duplicates++;
        return RX_USELESS;
    }
    uint8_t* dst = sl->data + size_t(h->blockNo) * size_t(s->blockSize);
    memcpy(dst, payload.data(), payload.size());
    if (payload.size() < size_t(s->blockSize)) // the encoder saw the short block zero-padded
        memset(dst + payload.size(), 0, size_t(s->blockSize) - payload.size());
    bitmapSet(sl->have, h->blockNo);
    sl->haveCount++;
    if (sl->stripes > 0)
        stripeGotData(s, sl, h->blockNo);
    return RX_STORED;
}

// The FEC layout a block announces; a different one replaces the slice's (the newer claim wins:
// it costs at most the FEC blocks kept, never a data block). False when the layout cannot be.
static bool takeLayout(RxStream* s, RxSlice* sl, int stripes) {
    if (sl->stripes == stripes)
        return true;
    if (sl->stripes != 0)
        s->counters.ignored++; // a contradicting layout
    if (setStripes(sl, stripes))
        return true;
    s->counters.ignored++;
    return false;
}

// Keeps FEC block fecNo of the stripe while the stripe lacks data blocks and has too few FEC
// blocks to rebuild them; rebuilds it once there are enough.
static int keepFec(RxStream* s, RxSlice* sl, int stripe, int fecNo, std::span<const uint8_t> fec) {
    RxStripe* st = &sl->stripeState[stripe];
    if (fecSeen(st, fecNo)) {
        s->counters.duplicates++;
        return RX_USELESS;
    }
    if (st->missing == 0 || st->held >= st->missing || sl->poolUsed >= MAX_BLOCKS_PER_SLICE)
        return RX_USELESS;
    int e = sl->poolUsed++;
    memcpy(sl->pool + size_t(e) * size_t(s->blockSize), fec.data(), fec.size());
    sl->entries[e] = RxFecEntry{int16_t(st->first), uint8_t(fecNo)};
    st->first = int16_t(e);
    st->held++;
    st->seen[fecNo >> 6] |= uint64_t(1) << (fecNo & 63);
    if (st->held >= st->missing)
        repairStripe(s, sl, stripe);
    return RX_STORED;
}

int rxStoreFec(RxStream* s, const FecHeader* h, std::span<const uint8_t> payload) {
    int w = rxWindow(s, h->sliceSeq);
    if (w == RX_BEHIND)
        return RX_USELESS;
    if (h->sliceBytes == 0)
        return RX_END_MARK;
    if (w == RX_AHEAD)
        return RX_OUT_AHEAD;
    RxSlice* sl = rxSliceFor(s, h->sliceSeq, h->sliceBytes, true);
    if (!sl || h->stripes == 0 || payload.size() != size_t(s->blockSize) ||
        fec_number_of(h->fecBlockNo, h->stripes) >= FEC_MAX_BLOCKS) {
        s->counters.ignored++;
        return RX_REJECTED;
    }
    if (!s->fecRepair || rxComplete(sl))
        return RX_USELESS;
    if (!takeLayout(s, sl, h->stripes))
        return RX_REJECTED;
    int stripe = fec_stripe_of(h->fecBlockNo, h->stripes);
    if (stripe >= sl->nrBlocks)
        return RX_USELESS; // a stripe without data blocks
    return keepFec(s, sl, stripe, fec_number_of(h->fecBlockNo, h->stripes), payload);
}

RxSlice* rxReadySlice(RxStream* s) {
    RxSlice* sl = &s->slots[s->nextSeq & 1];
    return sl->byteCount >= 0 && sl->sliceSeq == s->nextSeq && rxComplete(sl) ? sl : nullptr;
}

void rxAdvance(RxStream* s) {
    RxSlice* sl = &s->slots[s->nextSeq & 1];
    s->handedBytes[s->nextSeq & 1] = sl->byteCount;
    sl->byteCount = -1;
    s->nextSeq++;
}
