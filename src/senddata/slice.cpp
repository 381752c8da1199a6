// Cuts the data buffer into slices and recycles the two slice slots in order.
#include <assert.h>
#include <stddef.h>
#include <string.h>

#include <atomic>
#include <type_traits>

#include "senddata/senddata.h"

// With FEC the FEC thread fills a slot while the sender thread, recycling, may look at that
// slot's state: the state is only ever written and read whole.
static int32_t loadState(const Slice* s) {
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(s->state)).load();
}

static void storeState(Slice* s, int32_t v) {
    std::atomic_ref<int32_t>(s->state).store(v);
}

static_assert(std::is_trivially_copyable_v<Slice>, "slices are cleared with memset");

// Clears every field but the state, which the recycling may be reading.
static void clearSlice(Slice* s) {
    constexpr size_t at = offsetof(Slice, state), after = at + sizeof(int32_t);
    memset(static_cast<void*>(s), 0, at);
    memset(reinterpret_cast<char*>(s) + after, 0, sizeof(Slice) - after);
}

uint8_t* blockInRing(const EngineState* state, const Slice* slice, int b) {
    const DataRing* ring = state->dataRing;
    uint64_t at = uint64_t(b) * uint64_t(state->config->blockSize) + slice->ringOffset;
    return ring->base + at % ring->size;
}

uint32_t sliceInputWanted(const SenderConfig* config) {
    return uint32_t(SLICE_MIN_BLOCKS * config->blockSize);
}

// The same two conditions as makeSlice's waits, so that a caller that asks first never blocks.
bool sliceCanBeCut(const EngineState* state) {
    PcRing* receive = state->dataRing->receiveRing;
    return pcRingFill(state->freeSlices) > 0 &&
           (receive->ended.load() || pcRingFill(receive) >= sliceInputWanted(state->config));
}

Slice* makeSlice(EngineState* state, int n) {
    SenderConfig* c = state->config;
    pcRingWaitFor(state->freeSlices, 1);
    uint32_t i = pcRingConsumerIndex(state->freeSlices);
    Slice* slice = &state->slices[i];
    assert(loadState(slice) == SLICE_FREE && "slice->state == SLICE_FREE");
    clearSlice(slice);
    pcRingConsume(state->freeSlices, 1);
    PcRing* receive = state->dataRing->receiveRing;
    slice->ringOffset = pcRingConsumerIndex(receive);
    slice->sliceSeq = n;
    int64_t blockSize = c->blockSize;
    int64_t available = pcRingWaitFor(receive, sliceInputWanted(c));
    int64_t most = blockSize * loadSliceSize(c);
    int64_t bytes = available < most ? available : most;
    if (bytes > blockSize)
        bytes -= bytes % blockSize;
    slice->byteCount = int32_t(bytes);
    pcRingConsume(receive, uint32_t(bytes));
    slice->resumeBlock = 0;
    storeState(slice, SLICE_FILLED);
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
    storeState(slice, SLICE_RETIRED);
    for (;;) {
        Slice* next = &state->slices[pcRingProducerIndex(state->freeSlices)];
        if (loadState(next) != SLICE_RETIRED)
            return;
        storeState(next, SLICE_FREE);
        pcRingProduce(state->freeSlices, 1);
    }
}
