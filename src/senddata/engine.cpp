// Engine start-up, the return-channel reader, and the release of a finished engine.
#include <stdlib.h>

#include "fec/fec.h"
#include "log/log.h"
#include "net/net.h"
#include "rendezvous/rendezvous.h"
#include "seal/seal.h"
#include "senddata/senddata.h"

static void startThread(pthread_t* thread, void* (*body)(void*), EngineState* state) {
    if (pthread_create(thread, nullptr, body, state) != 0)
        exitWithMessage(1, "Could not start an engine thread\n");
}

EngineState* launchEngine(DataRing* dataRing, int sock, SenderConfig* config,
                          ParticipantTable* participants, SenderStats* stats) {
    EngineState* st = static_cast<EngineState*>(allocZeroed(sizeof(EngineState)));
    st->dataRing = dataRing;
    st->config = config;
    st->stats = stats;
    st->engineSocket = sock;
    st->rxSocket = sock;
    st->participants = participants;
    // Before any thread: the FEC thread cuts its first slice with this size.
    chooseStartingSliceSize(config);
    prepareBlockBatch(st);
    if (config->flags & CFG_FEC)
        st->fecStore = static_cast<uint8_t*>(
            allocZeroed(2 * size_t(config->fec_stripes) * size_t(config->fec_redundancy) *
                        size_t(config->blockSize)));
    st->freeQueue = pcRingCreate(MESSAGE_SLOTS, "msg:free-queue");
    pcRingProduce(st->freeQueue, MESSAGE_SLOTS);
    st->incomingQueue = pcRingCreate(MESSAGE_SLOTS, "msg:incoming");
    startThread(&st->readerThread, messageReaderMain, st);
    st->freeSlices = pcRingCreate(2, "free slices");
    pcRingProduce(st->freeSlices, 2);
    if (config->flags & CFG_FEC) {
        fec_setup();
        st->fecReady = pcRingCreate(2, "fec data");
        startThread(&st->fecThread, fecThreadMain, st);
    }
    startThread(&dataRing->senderThread, netSenderMain, st);
    return st;
}

static int receivePlain(EngineState* st, MessageSlot* slot) {
    sockaddr_in from{};
    if (receiveFromPeer(st->rxSocket, slot->message.data(), slot->message.size(), &from,
                        st->config->portBase) < 0)
        return -1;
    return lookupParticipant(st->participants, &from);
}

// Keyed mode: a message counts only when it opens under the key of the party that joined into
// its source address's slot; it is then handled as the plain message it carries.
static int receiveKeyed(EngineState* st, MessageSlot* slot) {
    std::array<uint8_t, RECEIVE_BUFFER_SIZE + SEAL_OVERHEAD> raw;
    sockaddr_in from{};
    ssize_t n = receiveFromPeer(st->rxSocket, raw.data(), raw.size(), &from, st->config->portBase);
    int r = n < 0 ? -1 : lookupParticipant(st->participants, &from);
    std::span<uint8_t> plain;
    if (r < 0 || sealSenderOpenFrom(st->config->seal, r, std::span<uint8_t>(raw.data(), size_t(n)),
                                    &plain) != SEAL_OPENED)
        return -1;
    copyReceived(slot->message, plain);
    return r;
}

void* messageReaderMain(void* arg) {
    EngineState* st = static_cast<EngineState*>(arg);
    for (;;) {
        uint32_t k = pcRingConsumerIndex(st->freeQueue);
        pcRingWaitAny(st->freeQueue);
        MessageSlot* slot = &st->messageSlots[k];
        slot->message.fill(0);
        int r = st->config->seal ? receiveKeyed(st, slot) : receivePlain(st, slot);
        if (r < 0)
            continue; // not an admitted receiver, or not opened
        slot->receiver = r;
        pcRingConsume(st->freeQueue, 1);
        pcRingProduce(st->incomingQueue, 1);
    }
    return nullptr;
}

void releaseEngine(EngineState* st) {
    if (!st)
        return;
    // The FEC thread never ends by itself: it waits for a free slot or for data for ever.
    if (st->fecReady) {
        pthread_cancel(st->fecThread);
        pthread_join(st->fecThread, nullptr);
    }
    pcRingFree(st->freeQueue);
    pcRingFree(st->incomingQueue);
    pcRingFree(st->freeSlices);
    pcRingFree(st->fecReady);
    free(st->fecStore);
    free(st);
}
