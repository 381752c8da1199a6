// runTransfer: admission, then how the data are addressed, the engine with the main thread as
// input reader, and the completion of the transfer.
#include "transfer/transfer.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "config/config.h"
#include "log/log.h"
#include "net/net.h"
#include "pipeline/pipeline.h"
#include "protocol/protocol.h"
#include "rendezvous/rendezvous.h"
#include "seal/seal.h"
#include "senddata/senddata.h"
#include "stats/stats.h"
#include "transfer/stop.h"

static bool decidePointToPoint(const SenderConfig* c, const ParticipantTable* table) {
    if (c->flags & CFG_POINT_TO_POINT)
        return true;
    if (c->flags & (CFG_ASYNC | CFG_NO_POINT_TO_POINT))
        return false;
    return countParticipants(table) == 1;
}

static void jsonTransfer(const Admission* a, const SenderConfig* c, bool pointToPoint) {
    if (!jsonActive(&jsonStatus))
        return;
    JsonLine line;
    jsonBegin(&line, &jsonStatus, "transfer");
    jsonAddInt(&line, "receivers", countParticipants(a->table));
    jsonAddString(&line, "started_by", a->startedBy ? a->startedBy : "admission");
    char text[ADDRESS_TEXT_SIZE];
    jsonAddString(&line, "data_address", formatAddr(&c->dataMcastAddress, text));
    jsonAddString(&line, "mode",
                  pointToPoint                        ? "point-to-point"
                  : (c->flags & CFG_BROADCAST) != 0   ? "broadcast"
                  : isMcastAddr(&c->dataMcastAddress) ? "multicast"
                                                      : "broadcast");
    jsonAddUnsigned(&line, "capabilities", c->capabilities);
    jsonAddBool(&line, "async", (c->flags & CFG_ASYNC) != 0);
    jsonEmit(&jsonStatus, &line);
}

static void jsonOutcome(int delivered, const char* why) {
    if (!jsonActive(&jsonStatus))
        return;
    JsonLine line;
    jsonBegin(&line, &jsonStatus, delivered ? "end" : "abort");
    if (!delivered)
        jsonAddString(&line, "why", why);
    jsonEmit(&jsonStatus, &line);
}

// Combines the capability words and settles the data address for the transfer.
static void settleTransferAddressing(Admission* a, const SourceSpec* source, SenderConfig* c) {
    bool pointToPoint = decidePointToPoint(c, a->table);
    for (int i = 0; i < MAX_PARTICIPANTS; i++) {
        if (!participantInUse(a->table, i))
            continue;
        c->capabilities &= participantCapabilities(a->table, i);
        if (pointToPoint)
            copyAddr(&c->dataMcastAddress, participantAddress(a->table, i));
    }
    if (isMcastAddr(&c->dataMcastAddress))
        setMcastInterface(a->socks[0], c->netIf);
    printMessage("Starting transfer: %08x\n", c->capabilities);
    systemLog("Starting transfer: file[%s] pipe[%s] port[%d] if[%s] participants[%d]",
              source->fileName ? source->fileName : "",
              source->pipeCommand ? source->pipeCommand : "", c->portBase,
              c->netIf->ifName ? c->netIf->ifName : "", countParticipants(a->table));
    if (!(c->capabilities & CAP_EXTENDED)) {
        c->flags &= ~(CFG_FULL_DUPLEX | CFG_ASYNC);
        c->dataMcastAddress = c->controlMcastAddress;
    }
    if (c->flags & CFG_BROADCAST)
        c->dataMcastAddress = c->controlMcastAddress;
    jsonTransfer(a, c, pointToPoint);
}

// Stops the engine of a transfer whose stream must not be ended: the sender thread is cancelled
// wherever it waits, so no end of stream goes out, and the return-channel reader with it.
static void abandonEngine(EngineState* engine, DataRing* ring) {
    pthread_cancel(ring->senderThread);
    pthread_join(ring->senderThread, nullptr);
    // The sender marks "free mem" ended only once it has cancelled and joined the reader itself.
    if (!ring->freeMemRing->ended.load()) {
        pthread_cancel(engine->readerThread);
        pthread_join(engine->readerThread, nullptr);
    }
}

static const char* signalWord(int sig) {
    return sig == SIGINT ? "interrupted" : sig == SIGHUP ? "hangup" : "terminated";
}

static const char* signalName(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : "SIGTERM";
}

// stoppedBy: the signal that stopped the transfer, 0 when none did. A stop is named as such even
// when the engine ended first on its consequences (keyed receivers told of it leave at once).
static void reportOutcome(int delivered, int input, int stoppedBy) {
    if (!delivered && stoppedBy) {
        jsonOutcome(0, signalWord(stoppedBy));
        printMessage("Transfer failed: stopped by %s before the end of the stream was confirmed\n",
                     signalName(stoppedBy));
        systemLog("Transfer failed: stopped by %s", signalName(stoppedBy));
        return;
    }
    jsonOutcome(delivered, input == INPUT_FILTER_FAILED ? "filter-failed" : "no-receiver");
    if (delivered) {
        // The bell is for an operator at a terminal; in a journal or a file it is a control
        // character that makes the line unreadable (journalctl shows it as a blob).
        printMessage(isatty(STDERR_FILENO) ? "Transfer complete.\a\n" : "Transfer complete.\n");
        systemLog("Transfer complete.");
    } else if (input == INPUT_FILTER_FAILED) {
        printMessage(
            "Transfer failed: the filter command did not complete, the stream sent is incomplete\n");
        systemLog("Transfer failed: the filter command did not complete");
    } else {
        printMessage(
            "Transfer failed: no receiver left before the end of the stream was confirmed\n");
        systemLog("Transfer failed: no receiver left before the end of the stream was confirmed");
    }
}

// Reads the input into the data ring while the engine sends it, then waits for the engine.
// Returns 1 when the whole stream reached the receivers, 0 when it did not.
static int sendStream(Admission* a, const SourceSpec* source, SenderConfig* config,
                      const StatOptions* options, TransferSummary* summary) {
    int64_t startUs = monotonicMicroseconds();
    int inFd = openInput(source);
    pid_t filter = 0;
    int readFd = startFilter(source, inFd, &filter);
    int position = decideUncompressedPosition(options->printUncompressedPos, inFd, readFd);
    SenderStats* stats =
        newSenderStats(inFd, options->logFile, options->bwPeriod, options->statPeriod, position);
    statsUsePlainLines(stats, !isatty(STDERR_FILENO));
    DataRing ring{};
    initDataRing(&ring, config->blockSize);
    if (config->seal)
        hashDataRing(&ring);
    // Keyed receivers check the stream against the announced length, so that length it must be.
    uint64_t length = 0;
    if (config->seal && config->inputLengthKnown)
        expectInputLength(&ring, config->inputLength);
    else if (inputLength(source, inFd, &length))
        expectInputLength(&ring, length);
    addKeyedAbortTarget(config);
    // The engine's threads never take an ending signal: the main thread does (its reads go on
    // after one), so that no wait of the engine fails with EINTR while the summary is written.
    sigset_t ending, saved;
    sigemptyset(&ending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&ending, sig);
    pthread_sigmask(SIG_BLOCK, &ending, &saved);
    EngineState* engine = launchEngine(&ring, a->socks[0], config, a->table, stats);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    StopTarget target{a, config, engine, &ring, stats, summary, startUs};
    stopWatchSending(&target);
    int input = readInput(&ring, readFd, filter);
    closeInput(readFd);
    // Receivers of a failed filter's output must see the sender go away, not an end of stream.
    if (input == INPUT_FILTER_FAILED) {
        stopClaimEngine();
        abandonEngine(engine, &ring);
    } else {
        stopJoinSender(ring.senderThread);
    }
    printProgress(stats, config->blockSize, config->sliceSize, 1);
    if (inFd != readFd)
        closeInput(inFd);
    int delivered = input == INPUT_COMPLETE && engine->streamDelivered;
    summary->bytes = stats->bytesSent;
    summary->elapsedUs = monotonicMicroseconds() - startUs;
    if (delivered)
        disarmKeyedAbort();
    else
        sendKeyedAbort(input == INPUT_FILTER_FAILED ? SEAL_ABORT_FILTER : SEAL_ABORT_NO_RECEIVER);
    releaseEngine(engine);
    releaseDataRing(&ring);
    freeSenderStats(stats);
    reportOutcome(delivered, input, stopSignalReceived());
    return delivered;
}

static int transferOnce(Session* session, const SourceSpec* source, SenderConfig* config,
                        StatOptions* stats, const char* interfaceName) {
    // Receivers must not join and wait for an input that was never there.
    checkInput(source);
    // Every line of a daemon's round carries its number, from the admission on.
    jsonStatus.round = session->daemon ? session->round + 1 : 0;
    Admission a{};
    a.session = session;
    if (admitReceivers(&a, source, config, interfaceName) != ADMIT_START) {
        disarmKeyedAbort(); // no transfer began: nothing under way to tell of
        return 0;
    }
    if (!(config->flags & CFG_ASYNC) && countParticipants(a.table) == 0) {
        disarmKeyedAbort();
        fprintf(stderr, "No participants... exiting\n");
        releaseAdmission(&a);
        return 0;
    }
    settleTransferAddressing(&a, source, config);
    TransferSummary summary{};
    summary.round = session->daemon ? ++session->round : 0;
    summary.async = (config->flags & CFG_ASYNC) != 0;
    summary.admitted = countParticipants(a.table);
    config->round = summary.round;
    config->admittedAtStart = summary.admitted;
    int delivered = sendStream(&a, source, config, stats, &summary);
    summary.delivered = delivered != 0;
    // Keyed, the end carries the stream's SHA-256 and a receiver confirms only once it matched.
    summary.verified = config->seal != nullptr;
    settleConfirmations(&summary, a.table);
    disarmKeyedAbort();
    for (int i = 0; i < MAX_PARTICIPANTS; i++)
        removeParticipant(a.table, i);
    printMessage("\n");
    printTransferSummary(&summary, a.table);
    jsonSummary(&summary, a.table);
    reportRefusals(&a, config);
    releaseAdmission(&a);
    stopTransferDone();
    return delivered ? 0 : 1;
}

// The engine is stopped where it waits, as for a failed filter; the receivers were told by the
// keyed abort that the handler sent (plain receivers see the sender go silent).
void endStoppedTransfer(const StopTarget* t, int sig) {
    abandonEngine(t->engine, t->ring);
    TransferSummary* summary = t->summary;
    summary->bytes = t->stats->bytesSent;
    summary->elapsedUs = monotonicMicroseconds() - t->startUs;
    // The stream may have reached its end just before the signal.
    summary->delivered = t->engine->streamDelivered != 0;
    summary->verified = t->config->seal != nullptr;
    reportOutcome(summary->delivered, INPUT_COMPLETE, sig);
    settleConfirmations(summary, t->admission->table);
    printMessage("\n");
    printTransferSummary(summary, t->admission->table);
    jsonSummary(summary, t->admission->table);
    reportRefusals(t->admission, t->config);
}

int runTransfer(const SourceSpec* source, SenderConfig* config, StatOptions* stats,
                const char* interfaceName) {
    startStopWatch();
    Session session{};
    return transferOnce(&session, source, config, stats, interfaceName);
}

// Successive transfers of daemon mode start at least this far apart: an admission that ends at
// once (no receiver when it starts, a condition already met, a failed wait) must not turn into a
// flood of announcements.
constexpr int64_t DAEMON_PERIOD_NS = 1000000000;

static void sleepUntil(const timespec* deadline) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, deadline, nullptr) == EINTR) {
    }
}

void runDaemon(const SourceSpec* source, SenderConfig* config, StatOptions* stats,
               const char* interfaceName) {
    startStopWatch();
    Session session{};
    session.daemon = true;
    // A transfer rewrites the data address, the capabilities, duplex and async flags and the slice
    // size for its own receivers. Each transfer starts from the settings of the command line, so
    // that one receiver's address does not become the next group's data address.
    const SenderConfig startup = *config;
    for (;;) {
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        (void)transferOnce(&session, source, config, stats, interfaceName);
        freeInterfaceDesc(config->netIf);
        *config = startup;
        int64_t ns = next.tv_nsec + DAEMON_PERIOD_NS;
        next.tv_sec += time_t(ns / 1000000000);
        next.tv_nsec = long(ns % 1000000000);
        sleepUntil(&next);
    }
}
