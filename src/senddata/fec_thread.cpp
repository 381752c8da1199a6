// Cuts and encodes slices ahead of the sender thread when forward error correction is on.
#include <string.h>

#include "fec/fec.h"
#include "senddata/senddata.h"

// A short last block is encoded as a full block padded with zeros; these bytes lie after the end
// of the stream, which the reader no longer writes.
static void padLastBlock(EngineState* state, Slice* slice, int nrBlocks) {
    const int B = state->config->blockSize, r = slice->byteCount % B;
    if (r != 0)
        memset(blockInRing(state, slice, nrBlocks - 1) + r, 0, size_t(B - r));
}

void encodeSliceFec(EngineState* state, Slice* slice) {
    const SenderConfig* c = state->config;
    const int B = c->blockSize, S = c->fec_stripes, R = c->fec_redundancy;
    int n = blocksInSlice(uint32_t(slice->byteCount), B);
    padLastBlock(state, slice, n);
    const uint8_t* data[FEC_MAX_BLOCKS];
    uint8_t* fec[FEC_MAX_BLOCKS];
    for (int s = 0; s < S; s++) {
        for (int k = 0; k < R; k++)
            fec[k] = slice->fecArea + size_t(fec_block_at(s, k, S)) * size_t(B);
        int count = 0;
        while (fec_block_at(s, count, S) < n) {
            data[count] = blockInRing(state, slice, fec_block_at(s, count, S));
            count++;
        }
        fec_encode(B, data, count, fec, R);
    }
}

void* fecThreadMain(void* arg) {
    EngineState* state = static_cast<EngineState*>(arg);
    for (int n = 0;; n++) {
        Slice* slice = makeSlice(state, n);
        encodeSliceFec(state, slice);
        pcRingProduce(state->fecReady, 1);
    }
    return nullptr;
}
