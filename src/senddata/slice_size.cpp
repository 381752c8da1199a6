// The slice-size policy: the starting size, its growth after a confirmed slice, its reduction
// after a lossy request, and the one load and store of the current size.
#include <assert.h>

#include <atomic>

#include "fec/fec.h"
#include "log/log.h"
#include "senddata/senddata.h"

// A reduction halves the size after every lossy round: this floor keeps a few bad rounds from
// leaving slices so short that the acknowledgement round of each one outweighs its blocks.
constexpr int MIN_REDUCED_SLICE_SIZE = 32;

// The size is written by the sender thread and read by makeSlice on the FEC thread; it is read and
// written whole.
int loadSliceSize(const SenderConfig* c) {
    return std::atomic_ref<int>(const_cast<int&>(c->sliceSize)).load(std::memory_order_relaxed);
}

static void storeSliceSize(SenderConfig* c, int size) {
    std::atomic_ref<int>(c->sliceSize).store(size, std::memory_order_relaxed);
}

void chooseStartingSliceSize(SenderConfig* c) {
    bool fec = c->flags & CFG_FEC;
    if (c->defaultSliceSize != 0) {
        // The operator's size, but a FEC slice is cut into fec_stripes stripes of at most
        // FEC_MAX_BLOCKS data blocks each. sliceSizeSettled stays as it stands.
        c->sliceSize = c->defaultSliceSize;
        if (fec && c->sliceSize > c->fec_stripes * FEC_MAX_BLOCKS)
            c->sliceSize = c->fec_stripes * FEC_MAX_BLOCKS;
    } else {
        // With FEC a slice is whole stripes of the configured size. Asynchronous mode waits for
        // no answer, so nothing is gained by a shorter slice. Without either, half duplex starts
        // at 130 blocks and adapts (growSliceSize, reduceSliceSize); full duplex keeps 112.
        if (fec)
            c->sliceSize = c->fec_stripes * c->fec_stripesize;
        else if (c->flags & CFG_ASYNC)
            c->sliceSize = MAX_BLOCKS_PER_SLICE;
        else if (c->flags & CFG_FULL_DUPLEX)
            c->sliceSize = 112;
        else
            c->sliceSize = 130;
        c->sliceSizeSettled = 0;
    }
    // The same stripe limit holds for every later size, so it lowers the maximum too.
    if (fec && c->maxSliceSize > c->fec_stripes * FEC_MAX_BLOCKS)
        c->maxSliceSize = c->fec_stripes * FEC_MAX_BLOCKS;
    if (c->sliceSize > c->maxSliceSize)
        c->sliceSize = c->maxSliceSize;
    assert(c->sliceSize <= MAX_BLOCKS_PER_SLICE && "config->sliceSize <= 1024");
}

// A confirmed slice shows the receivers kept up with this size, so in half duplex it grows by a
// quarter until it reaches the maximum or a reduction settles it; full duplex never adapts. The
// log line keeps its established wording although the step is a quarter.
void growSliceSize(SenderConfig* c) {
    if (!(c->flags & CFG_FULL_DUPLEX) && !c->sliceSizeSettled) {
        int size = c->sliceSize + c->sliceSize / 4;
        if (size >= c->maxSliceSize) {
            size = c->maxSliceSize;
            c->sliceSizeSettled = 1;
        }
        storeSliceSize(c, size);
        logLine(globalLogFile, "Doubling slice size to %d\n", c->sliceSize);
    }
}

// A repeated request after a retransmission that skipped a block short of the slice's end means
// losses at this size: half duplex halves it, but not below the highest block index that
// retransmission skipped, and settles it so that growth does not bring the losses back in this
// transfer (later reductions still apply).
void reduceSliceSize(SenderConfig* c, const Slice* slice) {
    int nrBlocks = blocksInSlice(uint32_t(slice->byteCount), c->blockSize);
    if ((c->flags & CFG_FULL_DUPLEX) || slice->retryCount <= 0 || slice->highestSkipped == 0 ||
        slice->highestSkipped >= nrBlocks)
        return;
    c->sliceSizeSettled = 1;
    int size = c->sliceSize / 2 > slice->highestSkipped ? c->sliceSize / 2 : slice->highestSkipped;
    storeSliceSize(c, size < MIN_REDUCED_SLICE_SIZE ? MIN_REDUCED_SLICE_SIZE : size);
    logLine(globalLogFile, "Slice size=%d\n", c->sliceSize);
}
