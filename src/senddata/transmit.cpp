// Puts slices on the wire: transmission passes, acknowledgement requests and slice completion.
// Sender thread only.
#include <assert.h>
#include <string.h>

#include "governor/governor.h"
#include "net/net.h"
#include "rendezvous/rendezvous.h"
#include "senddata/senddata.h"

void transmitDataBlock(EngineState* state, Slice* slice, int i) {
    assert(i < MAX_BLOCKS_PER_SLICE && "i < 1024");
    const SenderConfig* c = state->config;
    std::array<uint8_t, DATA_HEADER_SIZE> header;
    writeDataHeader(header,
                    DataHeader{uint32_t(slice->sliceSeq), uint16_t(i), uint32_t(slice->byteCount)});
    int length = slice->byteCount - i * c->blockSize;
    if (length > c->blockSize)
        length = c->blockSize;
    if (length < 0)
        length = 0;
    collectBlock(state, header.data(), blockInRing(state, slice, i), length);
}

void transmitFecBlock(EngineState* state, Slice* slice, int j) {
    const SenderConfig* c = state->config;
    assert(j < c->fec_redundancy * c->fec_stripes &&
           "i < config->fec_redundancy * config->fec_stripes");
    std::array<uint8_t, DATA_HEADER_SIZE> header;
    writeFecHeader(header, FecHeader{uint16_t(c->fec_stripes), uint32_t(slice->sliceSeq),
                                     uint16_t(j), uint32_t(slice->byteCount)});
    collectBlock(state, header.data(), slice->fecArea + size_t(j) * size_t(c->blockSize),
                 c->blockSize);
}

// A streaming sender repeats its announcement before this block of a pass (-1: never), so that
// receivers starting late hear it while the stream flows.
static int helloBlock(const SenderConfig* c, int nrBlocks) {
    if (!(c->flags & CFG_STREAMING))
        return -1;
    return nrBlocks - c->rehelloOffset > 0 ? nrBlocks - c->rehelloOffset : 0;
}

static void announceBefore(EngineState* state, int i, int helloAt) {
    if (i != helloAt)
        return;
    sendBlockBatch(state); // the blocks before it go out before the announcement
    emitHello(state->config, state->engineSocket, 1);
}

// Every data block, then every FEC block, from resumeBlock. Stops after any block that leaves a
// receiver's message waiting, so that the loop handles it between the blocks of a long slice.
static int firstPass(EngineState* state, Slice* slice) {
    if (slice->state != SLICE_FILLED)
        return PASS_WRONG_STATE;
    const SenderConfig* c = state->config;
    int nrBlocks = blocksInSlice(uint32_t(slice->byteCount), c->blockSize);
    int total = nrBlocks + ((c->flags & CFG_FEC) ? c->fec_stripes * c->fec_redundancy : 0);
    int helloAt = helloBlock(c, nrBlocks);
    int i = slice->resumeBlock;
    while (i < total) {
        announceBefore(state, i, helloAt);
        if (i < nrBlocks)
            transmitDataBlock(state, slice, i);
        else if (slice->byteCount != 0 || (c->flags & CFG_ASYNC))
            transmitFecBlock(state, slice, i - nrBlocks);
        i++;
        if (pcRingFill(state->incomingQueue) > 0)
            break;
    }
    sendBlockBatch(state);
    slice->resumeBlock = i;
    if (i != total)
        return PASS_INTERRUPTED;
    slice->retransmitPending = 0;
    slice->state = SLICE_SENT;
    return PASS_COMPLETE;
}

// Retransmission passes send only what some receiver still lacks, once per request.
static bool skipOnRetransmit(Slice* slice, int i) {
    if (!bitmapTest(slice->missingBlocks, i) || bitmapTest(slice->resentBlocks, i)) {
        if (i > slice->highestSkipped)
            slice->highestSkipped = i;
        return true;
    }
    bitmapSet(slice->resentBlocks, i);
    return false;
}

// The data blocks reported missing and not yet resent since the last request, from block 0, in
// one go: a waiting message does not interrupt it.
static int retransmissionPass(EngineState* state, Slice* slice) {
    if (slice->state != SLICE_SENT)
        return PASS_WRONG_STATE;
    int nrBlocks = blocksInSlice(uint32_t(slice->byteCount), state->config->blockSize);
    int helloAt = helloBlock(state->config, nrBlocks);
    int resent = 0;
    for (int i = 0; i < nrBlocks; i++) {
        if (skipOnRetransmit(slice, i))
            continue;
        resent++;
        announceBefore(state, i, helloAt);
        transmitDataBlock(state, slice, i);
    }
    sendBlockBatch(state);
    if (resent > 0)
        statsAddRetransmits(state->stats, resent);
    slice->resumeBlock = nrBlocks;
    slice->retransmitPending = 0;
    return PASS_COMPLETE;
}

int transmitSlice(EngineState* state, Slice* slice, int retransmit) {
    return retransmit ? retransmissionPass(state, slice) : firstPass(state, slice);
}

int requestSliceAck(Slice* slice, SenderConfig* c, DataRing* dataRing, SenderStats* stats,
                    int sock) {
    if ((c->flags & CFG_ASYNC) && slice->byteCount != 0) {
        completeSlice(slice, c, dataRing, stats);
        return 0;
    }
    // A keyed end carries the stream's SHA-256, so it is asked for in every mode.
    if ((c->flags & CFG_ASYNC) && (c->flags & CFG_FEC) && !(c->seal && slice->byteCount == 0))
        return 0;
    reduceSliceSize(c, slice);
    memcpy(slice->answeredMask.data(), readyMask(slice), BITMAP_BYTES);
    slice->answeredCount = slice->readyCount;
    slice->highestSkipped = 0;
    slice->retransmitPending = 0;
    slice->missingBlocks.fill(0);
    slice->resentBlocks.fill(0);
    AckRequestFields f{};
    f.sliceSeq = uint32_t(slice->sliceSeq);
    f.sliceBytes = uint32_t(slice->byteCount);
    f.requestNo = uint32_t(slice->retryCount);
    memcpy(f.readyReceivers.data(), readyMask(slice), BITMAP_BYTES);
    writeAckRequest(slice->ackRequest, f);
    paceAllGovernors(c, sock, c->dataMcastAddress.sin_addr.s_addr, int(ACK_REQUEST_SIZE));
    if (slice->byteCount == 0 && dataRing->digestDone)
        (void)sendEndOfStream(c->seal, sock, slice->ackRequest.data(), ACK_REQUEST_SIZE,
                              dataRing->digest, &c->dataMcastAddress);
    else
        (void)sendMessage(c->seal, sock, slice->ackRequest.data(), ACK_REQUEST_SIZE,
                          &c->dataMcastAddress);
    return 0;
}

void completeSlice(Slice* slice, SenderConfig* c, DataRing* dataRing, SenderStats* stats) {
    if (slice->state == SLICE_CONFIRMED)
        return;
    growSliceSize(c);
    slice->state = SLICE_CONFIRMED;
    pcRingProduce(dataRing->freeMemRing, uint32_t(slice->byteCount));
    statsAddBytes(stats, uint64_t(slice->byteCount));
    if (slice->byteCount != 0)
        printProgress(stats, c->blockSize, c->sliceSize, 0);
}
