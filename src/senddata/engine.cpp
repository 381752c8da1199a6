// Engine start-up and the release of a finished engine.
#include <stdlib.h>

#include "fec/fec.h"
#include "log/log.h"
#include "net/net.h"
#include "rendezvous/rendezvous.h"
#include "senddata/senddata.h"

// Named, so that a per-thread profile (/proc/PID/task/*/stat, top -H) tells them apart.
static void startThread(pthread_t* thread, void* (*body)(void*), EngineState* state,
                        const char* name) {
    if (pthread_create(thread, nullptr, body, state) != 0)
        exitWithMessage(1, "Could not start an engine thread\n");
    pthread_setname_np(*thread, name);
}

// Every message slot starts free; the two slice slots likewise.
static void createEngineRings(EngineState* st) {
    st->freeQueue = pcRingCreate(MESSAGE_SLOTS, "msg:free-queue");
    pcRingProduce(st->freeQueue, MESSAGE_SLOTS);
    st->incomingQueue = pcRingCreate(MESSAGE_SLOTS, "msg:incoming");
    st->freeSlices = pcRingCreate(2, "free slices");
    pcRingProduce(st->freeSlices, 2);
    if (st->config->flags & CFG_FEC)
        st->fecReady = pcRingCreate(2, "fec data");
}

EngineState* initEngineState(DataRing* dataRing, int sock, SenderConfig* config,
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
    if (config->flags & CFG_FEC) {
        fec_setup();
        st->fecStore = static_cast<uint8_t*>(
            allocZeroed(2 * size_t(config->fec_stripes) * size_t(config->fec_redundancy) *
                        size_t(config->blockSize)));
    }
    createEngineRings(st);
    return st;
}

void startEngineThreads(EngineState* st) {
    startThread(&st->readerThread, messageReaderMain, st, "answers");
    if (st->fecReady)
        startThread(&st->fecThread, fecThreadMain, st, "fec");
    startSealWorkers(st);
    startThread(&st->dataRing->senderThread, netSenderMain, st, "send");
}

EngineState* launchEngine(DataRing* dataRing, int sock, SenderConfig* config,
                          ParticipantTable* participants, SenderStats* stats) {
    EngineState* st = initEngineState(dataRing, sock, config, participants, stats);
    startEngineThreads(st);
    return st;
}

void releaseEngine(EngineState* st) {
    if (!st)
        return;
    // The FEC thread never ends by itself: it waits for a free slot or for data for ever.
    if (st->fecReady) {
        pthread_cancel(st->fecThread);
        pthread_join(st->fecThread, nullptr);
    }
    freeEngineState(st);
}

void freeEngineState(EngineState* st) {
    if (!st)
        return;
    stopSealWorkers(st);
    pcRingFree(st->freeQueue);
    pcRingFree(st->incomingQueue);
    pcRingFree(st->freeSlices);
    pcRingFree(st->fecReady);
    free(st->fecStore);
    free(st);
}
