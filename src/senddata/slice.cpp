// Cuts the data buffer into slices and recycles the two slice slots in order.
#include <assert.h>
#include <string.h>

#include "senddata/senddata.h"

int sliceBlocks(const Slice* slice, int blockSize) {
    return (slice->byteCount + blockSize - 1) / blockSize;
}

Slice* makeSlice(EngineState* state, int n) {
    SenderConfig* c = state->config;
    pcRingWaitFor(state->freeSlices, 1);
    uint32_t i = pcRingConsumerIndex(state->freeSlices);
    Slice* slice = &state->slices[i];
    assert(slice->state == SLICE_FREE && "slice->state == SLICE_FREE");
    *slice = Slice{};
    pcRingConsume(state->freeSlices, 1);
    PcRing* receive = state->dataRing->receiveRing;
    slice->ringOffset = pcRingConsumerIndex(receive);
    slice->sliceSeq = n;
    int64_t blockSize = c->blockSize;
    int64_t available = pcRingWaitFor(receive, uint32_t(10 * blockSize));
    int64_t bytes = available < blockSize * c->sliceSize ? available : blockSize * c->sliceSize;
    if (bytes > blockSize)
        bytes -= bytes % blockSize;
    slice->byteCount = int32_t(bytes);
    pcRingConsume(receive, uint32_t(bytes));
    slice->resumeBlock = 0;
    slice->state = SLICE_FILLED;
    if (state->fecStore)
        slice->fecArea = state->fecStore + size_t(i) * size_t(c->fec_redundancy) *
                                               size_t(c->fec_stripes) * size_t(c->blockSize);
    return slice;
}

void noteAnswer(Slice* slice, int receiver) {
    if (bitmapTest(slice->answeredMask, receiver))
        return;
    bitmapSet(slice->answeredMask, receiver);
    slice->answeredCount++;
}

void retireSlice(EngineState* state, Slice* slice) {
    slice->state = SLICE_RETIRED;
    for (;;) {
        Slice* next = &state->slices[pcRingProducerIndex(state->freeSlices)];
        if (next->state != SLICE_RETIRED)
            return;
        next->state = SLICE_FREE;
        pcRingProduce(state->freeSlices, 1);
    }
}
