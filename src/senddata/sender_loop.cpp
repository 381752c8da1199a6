// The sender thread: takes slices, sends them, handles acknowledgements, retransmission requests
// and departures, repeats unanswered requests, drops silent receivers and ends the transfer.
#include <assert.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "log/log.h"
#include "rendezvous/rendezvous.h"
#include "senddata/senddata_internal.h"

// The ring waits take an absolute deadline on the monotonic clock, so a wait that is woken and
// resumes does not start its time again.
static timespec deadlineAfterUs(int64_t startUs, int64_t waitUs) {
    int64_t at = startUs + waitUs;
    return timespec{time_t(at / 1000000), long(at % 1000000) * 1000};
}

int32_t nextReplyAverage(int32_t average, int64_t elapsedUs, int timeouts) {
    // A reply after time-outs has waited the whole previous wait as well.
    if (timeouts != 0)
        elapsedUs += average;
    return int32_t((average + 9) * 0.9 + double(elapsedUs) * 0.1);
}

static Slice* findSlice(SenderLoop* l, uint32_t seq) {
    if (l->current && uint32_t(l->current->sliceSeq) == seq)
        return l->current;
    if (l->pending && uint32_t(l->pending->sliceSeq) == seq)
        return l->pending;
    return nullptr;
}

static void clearReceiverBits(Slice* s, int r) {
    if (!s)
        return;
    if (readyBit(s, r)) {
        clearReadyBit(s, r);
        s->readyCount--;
    }
    if (bitmapTest(s->answeredMask, r)) {
        bitmapClear(s->answeredMask, r);
        s->answeredCount--;
    }
}

static void handleResend(SenderLoop* l, const MessageSlot* m, int r) {
    if (!participantInUse(l->state->participants, r)) {
        printMessage("Invalid participant %d\n", r);
        return;
    }
    ResendFields f = readResend(m->message);
    Slice* s = findSlice(l, f.sliceSeq);
    if (!s || f.requestNo < uint32_t(s->retryCount))
        return;
    bitmapOrComplement(s->missingBlocks, f.receivedBlocks);
    s->retransmitPending = 1;
    noteAnswer(s, r);
}

static void handleSliceAck(SenderLoop* l, const MessageSlot* m, int r) {
    Slice* s = findSlice(l, readSliceAck(m->message));
    if (!s)
        return;
    if (!participantInUse(l->state->participants, r)) {
        printMessage("Invalid participant %d\n", r);
        return;
    }
    if (readyBit(s, r))
        return;
    setReadyBit(s, r);
    s->readyCount++;
    statsSetLastAck(l->state->stats, r);
    noteAnswer(s, r);
}

void forgetReceiver(SenderLoop* l, int r) {
    clearReceiverBits(l->current, r);
    clearReceiverBits(l->pending, r);
}

void handleIncomingMessage(SenderLoop* l) {
    EngineState* st = l->state;
    uint32_t k = pcRingConsumerIndex(st->incomingQueue);
    pcRingWaitAny(st->incomingQueue);
    const MessageSlot* m = &st->messageSlots[k];
    int r = m->receiver;
    l->silence.heardUs[size_t(r)] = m->receivedUs;
    Decline declined;
    if (m->decline && readDecline(m->message, &declined)) {
        forgetReceiver(l, r);
        removeDeclined(st->participants, r, &declined);
        pcRingConsume(st->incomingQueue, 1);
        pcRingProduce(st->freeQueue, 1);
        return;
    }
    switch (readOpcode(m->message)) {
    case MSG_RESEND:
        handleResend(l, m, r);
        break;
    case MSG_SLICE_ACK:
        handleSliceAck(l, m, r);
        break;
    case MSG_LEAVE:
        forgetReceiver(l, r);
        if (participantInUse(st->participants, r))
            noteDeparture(st->participants, r, DEPARTURE_LEFT);
        removeParticipant(st->participants, r);
        break;
    default:
        printMessage("Bad command %04x\n", printableOpcode(m->message));
    }
    pcRingConsume(st->incomingQueue, 1);
    pcRingProduce(st->freeQueue, 1);
}

static Slice* obtainSlice(SenderLoop* l) {
    EngineState* st = l->state;
    if (!(l->c->flags & CFG_FEC))
        return makeSlice(st, l->nextSliceNo++);
    pcRingWaitFor(st->fecReady, 1);
    Slice* s = &st->slices[pcRingConsumerIndex(st->fecReady)];
    pcRingConsume(st->fecReady, 1);
    return s;
}

static void printTimeoutDiagnostic(SenderLoop* l, Slice* p) {
    printMessage("Timeout notAnswered=");
    printParticipantsNotIn(l->state->participants, p->answeredMask.data());
    fputs(" notReady=", stderr);
    printParticipantsNotIn(l->state->participants, readyMask(p));
    fprintf(stderr, " nrAns=%d nrRead=%d nrPart=%d avg=%ld\n", p->answeredCount, p->readyCount,
            countParticipants(l->state->participants), long(l->average));
}

// Drops every receiver not ready for the pending slice. Returns false when none is left.
static bool dropSilentReceivers(SenderLoop* l, Slice* p) {
    ParticipantTable* t = l->state->participants;
    for (int i = 0; i < MAX_PARTICIPANTS; i++) {
        if (!participantInUse(t, i) || readyBit(p, i))
            continue;
        printMessage("Dropping client #%d because of timeout\n", i);
        systemLog("dropped client #%d because of timeout", i);
        // A dropped receiver may have confirmed the next slice early, or answered this one: left
        // counted, it would make a slice look confirmed while a remaining receiver lacks blocks.
        forgetReceiver(l, i);
        noteDeparture(t, i, DEPARTURE_DROPPED);
        removeParticipant(t, i);
        if (countParticipants(t) == 0)
            return false;
    }
    return true;
}

int64_t replyWaitUs(int32_t average, int32_t retryCount) {
    int64_t us = int64_t(1.1 * average);
    if (retryCount > 10)
        us += 1000000;
    return us;
}

int64_t outstandingAnswersUs(int receivers, int answered) {
    return receivers > answered ? int64_t(receivers - answered) * ANSWER_SPACING_US : 0;
}

// The wait for the pending slice: the reply-time wait, plus the spacing of the answers to its
// request that are still to come.
static int64_t pendingWaitUs(const SenderLoop* l, const Slice* p) {
    return replyWaitUs(l->average, p->retryCount) +
           outstandingAnswersUs(countParticipants(l->state->participants), p->answeredCount);
}

static void waitForMessage(SenderLoop* l) {
    Slice* p = l->pending;
    assert(p && "a pending slice exists whenever the loop waits");
    int64_t now = monotonicMicroseconds();
    timespec deadline = deadlineAfterUs(now, pendingWaitUs(l, p));
    if (pcRingWaitAnyUntil(l->state->incomingQueue, &deadline) > 0) {
        l->average = nextReplyAverage(l->average, monotonicMicroseconds() - now, l->timeouts);
        l->timeouts = 0;
        return;
    }
    onReplyTimeout(l);
}

void onReplyTimeout(SenderLoop* l) {
    Slice* p = l->pending;
    assert(p && "a pending slice exists whenever the loop waits");
    if (l->timeouts > 5) {
        printTimeoutDiagnostic(l, p);
        l->timeouts = 1;
    } else {
        l->timeouts++;
    }
    EngineState* st = l->state;
    if (p->retryCount > l->c->retriesUntilDrop) {
        if (!dropSilentReceivers(l, p))
            l->finished = true;
        return;
    }
    warnSilentReceivers(l, monotonicMicroseconds());
    p->retryCount++;
    requestSliceAck(p, l->c, st->dataRing, st->stats, st->engineSocket);
}

// The service manager's status line, after a slice and never per datagram: receivers still there
// of those admitted, how much of a known length went, the rate since the last line.
static void reportServiceProgress(SenderLoop* l) {
    if (!serviceStatusDue(SERVICE_WORKING))
        return;
    EngineState* st = l->state;
    int64_t now = monotonicMicroseconds();
    uint64_t bytes = st->stats->bytesSent;
    double gbits = now > l->statusAtUs
                       ? double(bytes - l->statusBytes) * 8 / double(now - l->statusAtUs) / 1000
                       : 0;
    l->statusBytes = bytes;
    l->statusAtUs = now;
    char round[32] = "", receivers[64] = "", share[16] = "";
    if (l->c->round > 0)
        snprintf(round, sizeof round, "round %d: ", l->c->round);
    if (l->c->flags & CFG_ASYNC)
        snprintf(receivers, sizeof receivers, "sending without return channel");
    else
        snprintf(receivers, sizeof receivers, "sending to %d of %d receivers",
                 countParticipants(st->participants), l->c->admittedAtStart);
    const DataRing* ring = st->dataRing;
    if (ring->lengthKnown && ring->inputLength > 0)
        snprintf(share, sizeof share, ", %d %%",
                 int(double(bytes) * 100 / double(ring->inputLength)));
    serviceStatus(SERVICE_WORKING, "%s%s%s, %.1f Gbit/s", round, receivers, share, gbits);
}

static void retirePendingIfConfirmed(SenderLoop* l) {
    Slice* p = l->pending;
    EngineState* st = l->state;
    if (!p || p->readyCount != countParticipants(st->participants))
        return;
    completeSlice(p, l->c, st->dataRing, st->stats);
    if (p->state != SLICE_CONFIRMED)
        return;
    if (p->byteCount == 0)
        st->streamDelivered = 1;
    retireSlice(st, p);
    l->pending = nullptr;
    reportServiceProgress(l);
}

// Without a return channel the stream has reached the receivers once its end has been sent.
static void sendFirstPass(SenderLoop* l) {
    transmitSlice(l->state, l->current, 0);
    if ((l->c->flags & CFG_ASYNC) && l->current->byteCount == 0 && l->current->state == SLICE_SENT)
        l->state->streamDelivered = 1;
    if (l->c->flags & CFG_ASYNC)
        reportServiceProgress(l);
}

// How often a sender with nothing in flight looks again for input while it waits for receivers'
// messages.
constexpr int64_t INPUT_POLL_US = 10000;

// The next slice can be had without waiting: with FEC one is prepared; without, slice making
// would not block.
static bool nextSliceReady(const SenderLoop* l) {
    if (l->c->flags & CFG_FEC)
        return pcRingFill(l->state->fecReady) > 0;
    return sliceCanBeCut(l->state);
}

// While the input is slow the sender does not block in slice making: it waits for the input a
// while, then comes back to the receivers' messages, so a pending slice still gets its repeats
// and drops and a receiver that leaves is seen. A sender whose receivers have all gone thus ends
// even when its input stays open and idle.
static void waitForInputOrMessage(SenderLoop* l) {
    EngineState* st = l->state;
    bool fec = l->c->flags & CFG_FEC;
    if (!fec && pcRingFill(st->freeSlices) == 0) {
        // Only this thread frees a slot, by retiring the pending slice.
        if (l->pending)
            return waitForMessage(l);
    }
    int64_t waitUs = l->pending ? pendingWaitUs(l, l->pending) : INPUT_POLL_US;
    timespec deadline = deadlineAfterUs(monotonicMicroseconds(), waitUs);
    if (fec)
        (void)pcRingWaitForUntil(st->fecReady, 1, &deadline);
    else
        (void)pcRingWaitForUntil(st->dataRing->receiveRing, sliceInputWanted(l->c), &deadline);
    if (nextSliceReady(l) || pcRingFill(st->incomingQueue) > 0 || !l->pending)
        return;
    onReplyTimeout(l);
}

// The current slice's first pass is complete and no slice awaits acknowledgements: it becomes
// the pending slice, and its acknowledgement is requested.
static void requestAckOfSentSlice(SenderLoop* l) {
    if (l->pending || !l->current || l->current->state != SLICE_SENT)
        return;
    EngineState* st = l->state;
    requestSliceAck(l->current, l->c, st->dataRing, st->stats, st->engineSocket);
    l->pending = l->current;
    l->current = nullptr;
    l->silence.pendingSinceUs = monotonicMicroseconds();
    l->statusAtUs = l->silence.pendingSinceUs;
}

// What receivers reported missing from the pending slice goes out before anything new (a slice
// confirmed meanwhile needs none). Returns true when a retransmission was due.
static bool retransmitPending(SenderLoop* l) {
    Slice* p = l->pending;
    if (!p || !p->retransmitPending)
        return false;
    if (p->state != SLICE_CONFIRMED)
        transmitSlice(l->state, p, 1);
    return true;
}

// Every receiver has answered the pending slice's request and it is still pending: the request is
// repeated at once rather than after a time-out.
static void repeatAnsweredRequest(SenderLoop* l) {
    Slice* p = l->pending;
    EngineState* st = l->state;
    if (!p || p->answeredCount != countParticipants(st->participants))
        return;
    p->retryCount++;
    requestSliceAck(p, l->c, st->dataRing, st->stats, st->engineSocket);
}

// A new slice may start when none is in its first pass and the stream goes on; in half duplex
// only once no slice awaits acknowledgements.
static bool mayStartSlice(const SenderLoop* l) {
    return !l->current && !l->endReached && ((l->c->flags & CFG_FULL_DUPLEX) || !l->pending);
}

// Sends the first pass of the next slice; with a return channel and a slow input it waits for
// input or a message instead. Returns whether the loop goes on.
static bool startNextSlice(SenderLoop* l) {
    if (!(l->c->flags & CFG_ASYNC) && !nextSliceReady(l)) {
        waitForInputOrMessage(l);
        return !l->finished;
    }
    l->current = obtainSlice(l);
    l->endReached = l->current->byteCount == 0;
    sendFirstPass(l);
    return true;
}

// Nothing to send: the loop ends once the stream is through, or else waits for a receiver's
// message. Returns whether the loop goes on.
static bool waitOrEnd(SenderLoop* l) {
    if (l->endReached && !l->pending && !l->current)
        return false;
    // Without a return channel nothing more can happen once the end of the stream is out; before
    // that, the confirmed slice is retired next time round and the next one cut.
    if ((l->c->flags & CFG_ASYNC) && l->endReached)
        return false;
    if (!(l->c->flags & CFG_ASYNC))
        waitForMessage(l);
    return !l->finished;
}

// Tells the reader how many answers the pending slice's request still awaits.
static void publishAnswersOwed(SenderLoop* l) {
    const Slice* p = l->pending;
    int owed = p ? countParticipants(l->state->participants) - p->answeredCount : 0;
    l->state->answersOwed.store(owed, std::memory_order_relaxed);
}

// One step of the loop, the first that applies: a receiver's message, a retransmission, the rest
// of a first pass, a new slice, or a wait.
static bool iterate(SenderLoop* l) {
    retirePendingIfConfirmed(l);
    requestAckOfSentSlice(l);
    publishAnswersOwed(l);
    if (pcRingFill(l->state->incomingQueue) > 0) {
        handleIncomingMessage(l);
        return true;
    }
    if (retransmitPending(l))
        return true;
    repeatAnsweredRequest(l);
    if (l->current && l->current->state == SLICE_FILLED) {
        sendFirstPass(l);
        return true;
    }
    if (mayStartSlice(l))
        return startNextSlice(l);
    return waitOrEnd(l);
}

void initSenderLoop(SenderLoop* l, EngineState* state) {
    *l = SenderLoop{};
    l->state = state;
    l->c = state->config;
    l->average = 10000;
    // Nobody counts as silent for longer than the loop has run.
    l->silence.pendingSinceUs = monotonicMicroseconds();
}

bool senderLoopIteration(SenderLoop* l) {
    if (!iterate(l))
        return false;
    return countParticipants(l->state->participants) != 0 || (l->c->flags & CFG_ASYNC);
}

void* netSenderMain(void* arg) {
    EngineState* st = static_cast<EngineState*>(arg);
    SenderLoop l;
    initSenderLoop(&l, st);
    while (senderLoopIteration(&l)) {
    }
    pthread_cancel(st->readerThread);
    pthread_join(st->readerThread, nullptr);
    pcRingMarkEnd(st->dataRing->freeMemRing);
    return nullptr;
}
