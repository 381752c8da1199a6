// runTransfer: admission, then how the data are addressed, the engine with the main thread as
// input reader, and the completion of the transfer.
#include <stdio.h>
#include <unistd.h>

#include "log/log.h"
#include "pipeline/pipeline.h"
#include "protocol/protocol.h"
#include "rendezvous/rendezvous_internal.h"
#include "senddata/senddata.h"
#include "stats/stats.h"

// Ends the use of the table and control socket that admission set up. Both are lent to the engine,
// so this may run only after sendStream has returned, or before it starts.
static void releaseTransfer(Admission* a) {
    freeParticipantTable(a->table);
    a->table = nullptr;
    close(a->socks[0]);
    a->socks[0] = -1;
}

// An explicit CFG_POINT_TO_POINT wins over the flags that rule it out. With none of these flags
// set, exactly one participant selects it: 1 gives true, 2 gives false.
static bool decidePointToPoint(const SenderConfig* c, const ParticipantTable* table) {
    if (c->flags & CFG_POINT_TO_POINT)
        return true;
    if (c->flags & (CFG_ASYNC | CFG_NO_POINT_TO_POINT))
        return false;
    return countParticipants(table) == 1;
}

// Combines the capability words and settles the data address for the transfer.
static void settleTransferAddressing(Admission* a, const SourceSpec* source, SenderConfig* c) {
    bool pointToPoint = decidePointToPoint(c, a->table);
    for (int i = 0; i < MAX_PARTICIPANTS; i++) {
        if (!participantInUse(a->table, i))
            continue;
        // A capability survives only if every participant has it: 0x3 with 0x1 leaves 0x1.
        c->capabilities &= participantCapabilities(a->table, i);
        if (pointToPoint)
            copyAddr(&c->dataMcastAddress, participantAddress(a->table, i));
    }
    // Checked after the loop, as a receiver's own address may by now have replaced the multicast
    // one.
    if (isMcastAddr(&c->dataMcastAddress))
        setMcastInterface(a->socks[0], c->netIf, &c->dataMcastAddress);
    printMessage("Starting transfer: %08x\n", c->capabilities);
    systemLog("Starting transfer: file[%s] pipe[%s] port[%d] if[%s] participants[%d]",
              source->fileName ? source->fileName : "",
              source->pipeCommand ? source->pipeCommand : "", c->portBase,
              c->netIf->ifName ? c->netIf->ifName : "", countParticipants(a->table));
    // One participant without CAP_EXTENDED is enough to get here. The data then go to the control
    // address, even where a receiver's address was copied above.
    if (!(c->capabilities & CAP_EXTENDED)) {
        c->flags &= ~(CFG_FULL_DUPLEX | CFG_ASYNC);
        c->dataMcastAddress = c->controlMcastAddress;
    }
    if (c->flags & CFG_BROADCAST)
        c->dataMcastAddress = c->controlMcastAddress;
}

// Reads the input into the data ring while the engine sends it, then waits for the engine.
// Returns 1 when the whole stream reached the receivers, 0 when it did not.
static int sendStream(Admission* a, const SourceSpec* source, SenderConfig* config,
                      const StatOptions* options) {
    int inFd = openInput(source);
    pid_t filter = 0;
    int readFd = startFilter(source, inFd, &filter);
    int position = decideUncompressedPosition(options->printUncompressedPos, inFd, readFd);
    SenderStats* stats =
        newSenderStats(inFd, options->logFile, options->bwPeriod, options->statPeriod, position);
    DataRing ring{};
    initDataRing(&ring, config->blockSize);
    // The engine works on this frame's ring, so the function must not return before the join
    // below.
    EngineState* engine = launchEngine(&ring, a->socks[0], config, a->table, stats);
    fillDataRing(&ring, readFd);
    // Closed before the child's status is asked for: a filter still writing after reading stopped
    // early would otherwise block on a full pipe.
    close(readFd);
    int filterFailed = filter < 0 || (filter > 0 && reportChildStatus(filter, "Pipe") != 0);
    pthread_join(ring.senderThread, nullptr);
    printProgress(stats, config->blockSize, config->sliceSize, 1);
    // Without a filter both may be one descriptor, closed above; closing it twice could hit a
    // descriptor opened since.
    if (inFd != readFd)
        close(inFd);
    // Receivers can confirm all they were sent and still hold a cut-off stream, so a failed filter
    // overrides the engine's result. It is read before releaseEngine.
    int delivered = engine->streamDelivered && !filterFailed;
    releaseEngine(engine);
    releaseDataRing(&ring);
    freeSenderStats(stats);
    if (delivered) {
        printMessage("Transfer complete.\a\n");
        systemLog("Transfer complete.");
    } else if (filterFailed) {
        printMessage(
            "Transfer failed: the filter command did not complete, the stream sent is incomplete\n");
        systemLog("Transfer failed: the filter command did not complete");
    } else {
        printMessage(
            "Transfer failed: no receiver left before the end of the stream was confirmed\n");
        systemLog("Transfer failed: no receiver left before the end of the stream was confirmed");
    }
    return delivered;
}

// Returns 1 only when a stream was sent and not delivered; 0 covers both a delivered stream and no
// transfer at all.
int runTransfer(const SourceSpec* source, SenderConfig* config, StatOptions* stats,
                const char* interfaceName) {
    Admission a{};
    if (admitReceivers(&a, source, config, interfaceName) != ADMIT_START)
        return 0;
    // An asynchronous transfer may start with nobody joined.
    if (!(config->flags & CFG_ASYNC) && countParticipants(a.table) == 0) {
        fprintf(stderr, "No participants... exiting\n");
        releaseTransfer(&a);
        return 0;
    }
    settleTransferAddressing(&a, source, config);
    int delivered = sendStream(&a, source, config, stats);
    // Runs over unused slots too, and before the table is freed.
    for (int i = 0; i < MAX_PARTICIPANTS; i++)
        removeParticipant(a.table, i);
    printMessage("\n");
    releaseTransfer(&a);
    return delivered ? 0 : 1;
}
