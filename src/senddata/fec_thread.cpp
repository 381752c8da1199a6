// Cuts and encodes slices ahead of the sender thread when forward error correction is on.
#include <string.h>

#include "fec/fec.h"
#include "senddata/senddata.h"

void encodeSliceFec(EngineState* state, Slice* slice) {
    const SenderConfig* c = state->config;
    DataRing* ring = state->dataRing;
    const int B = c->blockSize, S = c->fec_stripes, R = c->fec_redundancy;
    int n = sliceBlocks(slice, B);
    int r = slice->byteCount % B;
    // A short last block is encoded as a full block padded with zeros; these bytes lie after
    // the end of the stream, which the reader no longer writes.
    if (r != 0) {
        uint32_t last = uint32_t((uint64_t(n - 1) * uint64_t(B) + slice->ringOffset) % ring->size);
        memset(ring->base + last + r, 0, size_t(B - r));
    }
    const uint8_t* data[FEC_MAX_BLOCKS];
    uint8_t* fec[FEC_MAX_BLOCKS];
    for (int s = 0; s < S; s++) {
        for (int k = 0; k < R; k++)
            fec[k] = slice->fecArea + size_t(s + k * S) * size_t(B);
        int count = 0;
        for (int b = s; b < n; b += S)
            data[count++] =
                ring->base + (uint64_t(b) * uint64_t(B) + slice->ringOffset) % ring->size;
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
