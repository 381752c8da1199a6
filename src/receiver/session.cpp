// One receiver session: the socket, the loop that reads datagrams in batches and dispatches them,
// the timers, the failures, and one whole transfer from discovery to the summary.
#include "receiver/session.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fec/fec.h"
#include "log/log.h"

std::atomic<int> receiverStopRequested{0};

// An announcement during a transfer, then this long without a block or request: the sender has
// moved on to a new admission.
constexpr int NEW_TRANSFER_PROOF_MS = 2000;
constexpr int NUDGE_PERIOD_MS = 50;
// How long an announcer chosen as the sender may leave the joins sent to it unanswered.
constexpr int ANNOUNCER_ANSWER_MS = 3000;
constexpr int SHORT_BATCH_PAUSE_US = 200;
// Datagrams per receive, on average over a wake-up, from which the sender's batches count as
// arriving coalesced.
constexpr int COALESCED_PER_RECEIVE = 4;

ssize_t receiverSend(Receiver* r, const void* data, size_t len, const sockaddr_in* to) {
    uint8_t sealed[RECEIVE_BUFFER_SIZE + SEAL_OVERHEAD];
    if (r->seal) {
        // The receiver's messages are all short; the sender reads no more than this anyway.
        if (len > RECEIVE_BUFFER_SIZE)
            return -1;
        ssize_t n = sealReceiverSeal(r->seal, data, len, sealed);
        if (n < 0)
            return -1;
        data = sealed;
        len = size_t(n);
    }
    return rxSendRaw(r, data, len, to);
}

ssize_t rxSendRaw(Receiver* r, const void* data, size_t len, const sockaddr_in* to) {
    if (r->hooks.send)
        return r->hooks.send(r->hooks.ctx, data, len, to);
    return sendto(r->sock, data, len, 0, reinterpret_cast<const sockaddr*>(to), sizeof *to);
}

void rxSendOpcode(Receiver* r, uint16_t opcode, const sockaddr_in* to) {
    std::array<uint8_t, OPCODE_ONLY_SIZE> msg;
    writeOpcodeOnly(msg, opcode);
    (void)receiverSend(r, msg.data(), msg.size(), to);
}

// ---- Endings ----

void rxFail(Receiver* r, int status, const char* fmt, ...) {
    if (r->t.phase == RX_PHASE_DONE)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    rxNote(r, true, "%s", text);
    memcpy(r->t.reason, text, sizeof r->t.reason);
    r->t.status = status;
    r->t.phase = RX_PHASE_DONE;
    receiverLeave(r);
}

void rxFailOutput(Receiver* r) {
    rxFail(r, RX_EXIT_OUTPUT, "%s; leaving the transfer", r->writer.output.error);
}

void rxFailIncomplete(Receiver* r, const char* why) {
    rxFail(r, RX_EXIT_INCOMPLETE, "%s: the stream is incomplete (%llu bytes received)", why,
           (unsigned long long)r->t.delivered);
}

void rxHeard(Receiver* r, const sockaddr_in* from, int64_t now) {
    if (r->t.senderKnown && sameAddr(from, &r->t.sender))
        r->t.lastHeardMs = now;
}

int64_t rxGoneByMs(const Receiver* r) {
    if (r->cfg.silenceSec <= 0)
        return INT64_MAX;
    return r->t.lastHeardMs + int64_t(r->cfg.silenceSec) * 1000;
}

// job: the datagram was opened by a worker already (null: it is opened here).
static void handleDatagram(Receiver* r, std::span<uint8_t> raw, const sockaddr_in* from,
                           const RxArrival* arrival, int64_t now, const RxOpenJob* job,
                           bool hooked) {
    if (r->hooks.datagram && !hooked)
        r->hooks.datagram(r->hooks.ctx, raw, from, arrival);
    std::span<const uint8_t> msg;
    bool take = job ? rxTakeOpened(r, job, from, now, &msg)
                    : rxOpenDatagram(r, raw, from, now, &msg);
    if (!take)
        return;
    if (!r->seal) // keyed, only what opens counts: rxOpenDatagram saw to it
        rxHeard(r, from, now);
    r->t.datagrams++;
    uint16_t op = readOpcode(msg);
    switch (op) {
    case HELLO_WIRE_OPCODE:
    case MSG_REHELLO:
        return rxOnHello(r, msg, from, arrival, op == MSG_REHELLO, now);
    case MSG_JOIN_REPLY:
        return rxOnJoinReply(r, msg, from, arrival, now);
    case MSG_DATA:
    case MSG_FEC:
    case MSG_ACK_REQUEST:
        return rxOnTransferMessage(r, op, msg, from, now);
    default:
        if (r->t.phase != RX_PHASE_DISCOVER)
            r->t.ignored++;
        return;
    }
}

// ---- The loop ----

size_t rxCoalescedSegment(msghdr* mh) {
    for (cmsghdr* c = CMSG_FIRSTHDR(mh); c; c = CMSG_NXTHDR(mh, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            memcpy(&size, CMSG_DATA(c), sizeof size);
            return size > 0 ? size_t(size) : 0;
        }
    }
    return 0;
}

RxArrival rxArrivalOf(msghdr* mh) {
    RxArrival a{0, -1, 0};
    for (cmsghdr* c = CMSG_FIRSTHDR(mh); c; c = CMSG_NXTHDR(mh, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            a.destination = info.ipi_addr.s_addr;
            a.ifIndex = info.ipi_ifindex;
        }
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
            memcpy(&a.ttl, CMSG_DATA(c), sizeof a.ttl);
    }
    return a;
}

int rxReadBatch(Receiver* r, RxBatch* b) {
    for (int i = 0; i < RX_BATCH; i++) {
        msghdr* mh = &b->msgs[i].msg_hdr;
        mh->msg_namelen = sizeof b->from[i];
        // Always offered: a coalesced receive says its datagram size there.
        mh->msg_control = b->control[i];
        mh->msg_controllen = sizeof b->control[i];
        mh->msg_flags = 0;
    }
    int n = recvmmsg(r->sock, b->msgs, RX_BATCH, MSG_DONTWAIT, nullptr);
    return n < 0 ? 0 : n;
}

void rxHandleBatch(Receiver* r, RxBatch* b, int n, const RxOpenJob* jobs, int jobCount,
                   bool hooked, int64_t now, int* datagrams) {
    int next = 0, arrivalOfReceive = -1;
    RxArrival a{0, -1, 0};
    rxForEachDatagram(b, n, [&](int i, std::span<uint8_t> piece) {
        if (r->t.phase == RX_PHASE_DONE)
            return false;
        if (i != arrivalOfReceive)
            a = r->arrivalInfo ? rxArrivalOf(&b->msgs[i].msg_hdr) : RxArrival{0, -1, 0};
        arrivalOfReceive = i;
        const RxOpenJob* job = next < jobCount && jobs[next].at == piece.data() ? &jobs[next++]
                                                                                : nullptr;
        handleDatagram(r, piece, &b->from[i], &a, now, job, hooked);
        (*datagrams)++;
        return true;
    });
}

// Reads one batch without waiting and handles it. Returns the number of receives (a coalesced
// receive holds several datagrams) and adds the datagrams they held to *datagrams.
static int receiveBatch(Receiver* r, int64_t now, int* datagrams) {
    if (r->opening)
        return rxReceiveOpening(r, now, datagrams);
    int n = rxReadBatch(r, r->batch);
    rxHandleBatch(r, r->batch, n, nullptr, 0, false, now, datagrams);
    return n;
}

// An announcer that the joins sent to it never made answer may be no sender at all: the joins go
// to every sender on the LAN again, and the next announcement chooses anew. One forged
// announcement then cannot keep this receiver from the real sender.
static void dropSilentAnnouncer(Receiver* r, int64_t now) {
    if (r->cfg.senderGiven || !r->t.senderKnown || now - r->t.senderChosenMs < ANNOUNCER_ANSWER_MS)
        return;
    r->t.senderKnown = false;
    r->t.announcedBlockSize = 0;
    r->t.nextJoinMs = now;
    rxSetArrivalInfo(r, true);
    if (!r->t.announcerDropped) {
        char a[ADDRESS_TEXT_SIZE];
        rxNote(r, false, "%s announced a transfer but does not answer; asking every sender again",
               formatAddr(&r->t.sender, a));
    }
    r->t.announcerDropped = true;
}

static void discoveryTimers(Receiver* r, int64_t now) {
    if (r->t.outputFailed && now >= r->t.declineUntilMs)
        return rxFail(r, RX_EXIT_OUTPUT, "no keyed sender answered: ending without telling one");
    dropSilentAnnouncer(r, now);
    bool joining = r->cfg.joinMode == RX_JOIN_AUTO && !r->cfg.passive;
    if (joining && now >= r->t.nextJoinMs) {
        rxSendJoins(r);
        r->t.nextJoinMs = now + r->cfg.joinIntervalMs;
    }
    if (r->cfg.timeoutSec <= 0 || now - r->t.startMs < int64_t(r->cfg.timeoutSec) * 1000)
        return;
    char a[ADDRESS_TEXT_SIZE], s[ADDRESS_TEXT_SIZE];
    sockaddr_in own{};
    own.sin_addr.s_addr = r->netIf->ifAddress;
    if ((!r->t.senderKnown && !r->t.announcerDropped) || r->cfg.senderGiven)
        return rxFail(r, RX_EXIT_INCOMPLETE,
                      "no sender heard after %d s on %s (%s), port %d: is the sender on this LAN "
                      "and port? try --interface or --sender",
                      r->cfg.timeoutSec, r->netIf->ifName, formatAddr(&own, a), r->cfg.portBase);
    rxFail(r, RX_EXIT_INCOMPLETE,
           "the sender %s did not admit this receiver within %d s (a transfer may be running "
           "without it)",
           formatAddr(&r->t.sender, s), r->cfg.timeoutSec);
}

// Admitted and waiting for the start: ask for it, and join again now and then, which the sender
// answers (proof that it is alive) and which admits this receiver again after an admission that
// was abandoned and started afresh.
static void joinedTimers(Receiver* r, int64_t now) {
    if (r->cfg.requestStart && now >= r->t.nextStartMs) {
        rxSendOpcode(r, MSG_START, &r->t.sender);
        r->t.nextStartMs = now + 1000;
    }
    if (r->cfg.rejoinIntervalMs > 0 && now >= r->t.nextJoinMs) {
        rxSendJoinTo(r, r->t.sender.sin_addr.s_addr);
        if (r->seal && rxKeyedSearching(r, now))
            rxJoinCandidates(r);
        // Often enough that a silent admission is never taken for a sender gone.
        int64_t every = r->cfg.rejoinIntervalMs;
        if (r->cfg.silenceSec > 0 && every > int64_t(r->cfg.silenceSec) * 1000 / 3)
            every = int64_t(r->cfg.silenceSec) * 1000 / 3;
        r->t.nextJoinMs = now + every;
    }
}

static void silenceTimers(Receiver* r, int64_t now) {
    if (r->t.helloSeenMs >= 0 && now - r->t.helloSeenMs >= NEW_TRANSFER_PROOF_MS)
        return rxFailIncomplete(r,
                                "the sender started a new transfer before this one was complete");
    // A listener waiting for an asynchronous start has only the announcements to go by: there
    // the limit for finding a sender applies.
    int limit =
        r->t.phase == RX_PHASE_JOINED && !r->t.admitted ? r->cfg.timeoutSec : r->cfg.silenceSec;
    char s[ADDRESS_TEXT_SIZE], why[128];
    if (limit > 0 && now - r->t.lastHeardMs >= int64_t(limit) * 1000) {
        snprintf(why, sizeof why, "the sender %s has been silent for %d s",
                 formatAddr(&r->t.sender, s), limit);
        rxFailIncomplete(r, why);
    }
}

static void runTimers(Receiver* r, int64_t now) {
    if (r->t.phase == RX_PHASE_DISCOVER)
        return discoveryTimers(r, now);
    if (r->t.phase == RX_PHASE_LINGER)
        return rxLingerTick(r, now);
    if (r->t.phase == RX_PHASE_JOINED && r->t.admitted)
        joinedTimers(r, now);
    int state = r->writer.queue.state.load(std::memory_order_acquire);
    if (state == RX_WRITER_FAILED)
        return rxFailOutput(r);
    if (r->t.phase == RX_PHASE_FLUSHING)
        return rxFlushTick(r, now, state);
    // Between full eighths of the budget the writer is woken here, so that a pause of the
    // sender never leaves data unwritten.
    if (now >= r->t.nextNudgeMs) {
        rxQueueNudge(&r->writer.queue);
        r->t.nextNudgeMs = now + NUDGE_PERIOD_MS;
    }
    if (r->t.waitingForRoom)
        rxDeliverReady(r);
    silenceTimers(r, now);
}

static void waitForDatagrams(Receiver* r) {
    int ms = r->t.waitingForRoom || r->t.phase == RX_PHASE_FLUSHING ? 2 : 50;
    pollfd p{r->sock, POLLIN, 0};
    (void)poll(&p, 1, ms);
}

// A stop during the linger finds the copy complete: the end was written, flushed and
// confirmed. Between transfers nothing is under way, so nothing is incomplete.
static void onStop(Receiver* r) {
    if (r->t.phase == RX_PHASE_LINGER) {
        r->t.phase = RX_PHASE_DONE;
        receiverLeave(r);
        return;
    }
    if (r->t.transferNo > 1 && r->t.firstBlockMs < 0 && r->t.phase <= RX_PHASE_JOINED) {
        rxNote(r, false, "stopped while waiting for the next transfer");
        snprintf(r->t.reason, sizeof r->t.reason, "stopped while waiting for the next transfer");
        r->t.stoppedWaiting = true;
        r->t.phase = RX_PHASE_DONE;
        receiverLeave(r);
        return;
    }
    if (r->t.outputFailed)
        return rxFail(r, RX_EXIT_OUTPUT, "interrupted before a keyed sender answered");
    rxFailIncomplete(r, "interrupted");
}

// The tick hook's wish to end the transfer: incomplete, unless the stream was already complete.
static bool tickEnds(Receiver* r) {
    if (!r->hooks.tick || !r->hooks.tick(r->hooks.ctx, r))
        return false;
    if (r->t.phase != RX_PHASE_DONE && r->t.phase != RX_PHASE_LINGER)
        r->t.status = RX_EXIT_INCOMPLETE;
    r->t.phase = RX_PHASE_DONE;
    return true;
}

static void runLoop(Receiver* r) {
    while (r->t.phase != RX_PHASE_DONE) {
        int64_t now = monotonicMilliseconds();
        if (receiverStopRequested)
            return onStop(r);
        if (tickEnds(r))
            return;
        runTimers(r, now);
        if ((r->t.phase == RX_PHASE_RECEIVING || r->t.phase == RX_PHASE_FLUSHING) &&
            now >= r->t.nextProgressMs)
            rxShowProgress(r, now);
        if (r->t.phase == RX_PHASE_RECEIVING || r->t.phase == RX_PHASE_FLUSHING) {
            rxServiceStatus(r);
            if (now >= r->t.nextJsonMs)
                rxJsonProgress(r, now);
        }
        if (r->t.phase == RX_PHASE_DONE)
            return;
        int datagrams = 0;
        int n = receiveBatch(r, now, &datagrams);
        if (n == RX_BATCH)
            continue;
        // The queue is drained. When datagrams arrive one by one, pause briefly so that the next
        // wake-up brings more than one or two. When the sender's batches arrive coalesced, each
        // wake-up brings many already, and a pause would only hold back the answer to an
        // acknowledgement request arriving meanwhile (the sender waits for it): wait instead.
        if (n > 0 && datagrams < COALESCED_PER_RECEIVE * n)
            usleep(SHORT_BATCH_PAUSE_US);
        else
            waitForDatagrams(r);
    }
}

// ---- Set-up and transfers ----

// Everything of the transfer starts afresh; what depends on the clock or the configuration is
// set here.
static void beginTransfer(Receiver* r, int transferNo) {
    int64_t now = monotonicMilliseconds();
    r->t = RxTransfer{};
    r->t.transferNo = transferNo;
    r->t.droppedAtStart = r->seal ? sealDropped(&r->seal->counts) : 0;
    r->t.senderKnown = r->cfg.senderGiven != 0;
    if (r->t.senderKnown) {
        r->t.sender = r->cfg.sender;
        r->t.sender.sin_port = htons(rxControlPort(r));
    }
    r->t.senderChosenMs = now;
    r->t.startMs = r->t.lastHeardMs = r->t.nextJoinMs = r->t.nextStartMs = now;
    r->t.nextProgressMs = r->t.nextNudgeMs = now;
    r->t.lastInWindowMs = now;
    rxStreamRestart(&r->stream);
    rxSetArrivalInfo(r, !r->cfg.senderGiven);
}

static void fillReport(Receiver* r, TransferReport* rep) {
    *rep = TransferReport{};
    rep->status = r->t.status;
    rep->admitted = r->t.tookPart;
    rep->started = r->t.firstBlockMs >= 0;
    rep->stoppedWaiting = r->t.stoppedWaiting;
    rep->bytes = r->t.delivered;
    int64_t end = r->t.endMs >= 0 ? r->t.endMs : monotonicMilliseconds();
    rep->seconds = r->t.firstBlockMs >= 0 ? double(end - r->t.firstBlockMs) / 1000 : 0;
    rep->datagrams = r->t.datagrams;
    rep->ignored = r->t.ignored + r->stream.counters.ignored;
    rep->resends = r->t.resends;
    rep->fecRepairs = r->stream.counters.fecRepairs;
    rep->unopened = r->seal ? sealDropped(&r->seal->counts) - r->t.droppedAtStart : 0;
    rep->lostSlice = r->t.lostSlice;
    rep->sender = r->t.sender;
    rep->verified = r->t.verified && r->t.status == RX_EXIT_OK;
    const RxOutput* o = &r->writer.output;
    if ((r->cfg.sha256Mode != RX_SHA_NONE || r->t.status == RX_EXIT_CHECKSUM) &&
        r->writer.queue.state.load() == RX_WRITER_DONE)
        formatHex32(o->digest, rep->sha256);
    if (r->t.status != RX_EXIT_OK && o->partPending && !o->began && !o->keepMismatched)
        rep->partial = RX_PARTIAL_UNWRITTEN;
    else if (r->t.status != RX_EXIT_OK && o->partPending)
        rep->partial = !o->removeMismatched && (o->keepMismatched || (o->keepPartial && o->began))
                           ? RX_PARTIAL_KEPT
                           : RX_PARTIAL_REMOVED;
    else if (r->t.status != RX_EXIT_OK && r->writer.output.isDevice && r->t.delivered > 0)
        rep->partial = RX_PARTIAL_DEVICE;
    if (r->cfg.pipeCommand)
        snprintf(rep->output, sizeof rep->output, "%.2000s through \"%.1000s\"",
                 r->writer.output.outputName, r->cfg.pipeCommand);
    else
        snprintf(rep->output, sizeof rep->output, "%s", r->writer.output.outputName);
}

// Opens the output, then runs the loop from discovery to the end; a failed output ends the
// transfer before anything is joined.
// Keyed, a receiver that joins and cannot open its output tells the sender that admits it why
// it goes (the sender would otherwise not know it exists): it joins for at most this long.
constexpr int DECLINE_WAIT_MS = 10000;

static void runTransfer(Receiver* r) {
    int openStatus = RX_EXIT_OUTPUT;
    if (rxQueueOpen(&r->writer, &r->cfg, r->t.transferNo, &openStatus) < 0) {
        r->t.status = openStatus;
        r->t.phase = RX_PHASE_DONE;
        snprintf(r->t.reason, sizeof r->t.reason, "%s", r->writer.output.error);
        if (!r->seal || openStatus != RX_EXIT_OUTPUT || r->cfg.passive ||
            r->cfg.joinMode != RX_JOIN_AUTO)
            return;
        int waitMs = r->cfg.timeoutSec > 0 ? r->cfg.timeoutSec * 1000 : DECLINE_WAIT_MS;
        r->t.outputFailed = true;
        r->t.openErrno = r->writer.output.openErrno;
        r->t.declineUntilMs = monotonicMilliseconds() + waitMs;
        r->t.phase = RX_PHASE_DISCOVER;
        rxNote(r, false, "telling the sender that this receiver declines (waiting up to %d s)",
               waitMs / 1000);
        runLoop(r);
        return;
    }
    char a[ADDRESS_TEXT_SIZE];
    sockaddr_in own{};
    own.sin_addr.s_addr = r->netIf->ifAddress;
    rxNote(r, false, "waiting for a sender on %s (%s), port %d", r->netIf->ifName,
           formatAddr(&own, a), r->cfg.portBase);
    serviceReady();
    serviceStatus(SERVICE_WAITING, "waiting for a sender");
    runLoop(r);
}

// The slices in assembly give the writer's buffers back (none of them is queued). A writer still
// busy after a failure is left to the process's end, unless another transfer follows: it may be
// stuck on an output that no longer reads.
static void endWriting(Receiver* r) {
    if (r->writer.queue.threadStarted)
        for (int i = 0; i < 2; i++)
            r->stream.slots[i].data = r->ownData[i];
    r->writer.output.began = r->t.firstBlockMs >= 0;
    bool writerIdle = r->writer.queue.state.load() != RX_WRITER_RUNNING;
    // After a failure what is left unwritten is given up, so that neither the next transfer of a
    // loop nor the program's end waits for an output that may never read again.
    if (!writerIdle && r->t.status != RX_EXIT_OK)
        rxQueueAbandon(&r->writer);
    if (writerIdle || r->cfg.loop)
        rxQueueClose(&r->writer);
}

int receiverRun(Receiver* r, int transferNo, TransferReport* report) {
    beginTransfer(r, transferNo);
    runTransfer(r);
    rxEndProgress(r);
    endWriting(r);
    TransferReport local;
    TransferReport* rep = report ? report : &local;
    fillReport(r, rep);
    rxSummary(r, rep);
    rxJsonResult(r, rep);
    r->previousEnd = r->t.status == RX_EXIT_OK && r->t.admitted ? r->stream.endSeq : -1;
    r->previousSender = r->t.sender;
    return r->t.status;
}

// Undoes a half-done receiverOpen: nothing of it outlives the failure.
static Receiver* abandonOpen(Receiver* r) {
    if (r->sock >= 0)
        close(r->sock);
    freeInterfaceDesc(r->netIf);
    sealReceiverFree(r->seal);
    rxQueueRelease(&r->writer);
    r->writer.~RxWriter();
    free(r);
    return nullptr;
}

// The receive buffer and datagram coalescing, both best effort.
static void tuneSocket(int sock, int receiveBuffer) {
    // Beyond the system's ceiling only with privileges; the ordinary option is capped quietly.
    (void)growReceiveBuffer(sock, receiveBuffer);
    // A sender's batch cut by segmentation offload may arrive whole: one receive and one wake-up
    // for up to 44 datagrams, split again in receiveBatch. Older kernels refuse the option; then
    // every datagram arrives alone, as before.
    int gro = 1;
    (void)setsockopt(sock, SOL_UDP, UDP_GRO, &gro, sizeof gro);
}

// Binds portBase on every address. A taken port means another receiver on this host, which the
// sender could not tell from this one: that gets its own advice.
static int bindPortBase(int sock, int portBase) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(uint16_t(portBase));
    if (bindSocket(sock, &any) == 0)
        return 0;
    if (errno == EADDRINUSE)
        printMessage("%sport %d is already in use on this host: another receiver runs here, "
                     "and the sender tells receivers apart by address alone; stop it, or "
                     "use another --portbase with a sender on that port\n",
                     rxLinePrefix(), portBase);
    else
        printMessage("%scannot bind port %d: %s\n", rxLinePrefix(), portBase, strerror(errno));
    return -1;
}

// The socket, bound and set up, with the rendezvous group joined when one is given; -1 after a
// message.
static int openSocket(Receiver* r) {
    r->sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (r->sock < 0) {
        printMessage("%ssocket: %s\n", rxLinePrefix(), strerror(errno));
        return -1;
    }
    tuneSocket(r->sock, r->cfg.receiveBuffer);
    if (bindPortBase(r->sock, r->cfg.portBase) < 0)
        return -1;
    // Neither is needed to receive: a refusal shows later only in the joins that needed it.
    (void)enableBroadcast(r->sock);
    (void)chooseMcastInterface(r->sock, r->netIf->ifIndex);
    if (r->cfg.rendezvousGiven && receiverJoinGroup(r, r->cfg.rendezvous.sin_addr.s_addr) < 0)
        return -1;
    return 0;
}

RxBatch* rxNewBatch() {
    RxBatch* b = static_cast<RxBatch*>(allocZeroed(sizeof(RxBatch)));
    b->buffers = static_cast<uint8_t*>(allocZeroed(size_t(RX_BATCH) * RX_DATAGRAM_MAX));
    for (int i = 0; i < RX_BATCH; i++) {
        b->iov[i] = {b->buffers + size_t(i) * RX_DATAGRAM_MAX, RX_DATAGRAM_MAX};
        b->msgs[i].msg_hdr.msg_name = &b->from[i];
        b->msgs[i].msg_hdr.msg_iov = &b->iov[i];
        b->msgs[i].msg_hdr.msg_iovlen = 1;
    }
    return b;
}

void rxFreeBatch(RxBatch* b) {
    if (!b)
        return;
    free(b->buffers);
    free(b);
}

Receiver* receiverOpen(const ReceiverConfig* cfg, const ReceiverHooks* hooks) {
    Receiver* r = static_cast<Receiver*>(allocZeroed(sizeof(Receiver)));
    new (&r->writer) RxWriter();
    r->t = RxTransfer{};
    rxQueueInit(&r->writer);
    // The layer holds the one copy of the key the receiver needs, out of core dumps; the copy
    // that comes with the options is wiped (with the registers it went through) before any other
    // call can save them.
    r->seal = cfg->keyed ? sealReceiverNew(cfg->key) : nullptr;
    r->cfg = *cfg;
    sealWipe(r->cfg.key, sizeof r->cfg.key);
    if (hooks)
        r->hooks = *hooks;
    r->netIf = selectInterface(cfg->interfaceName);
    fec_setup();
    if (cfg->keyed && !r->seal) {
        fprintf(stderr, "%sno random receiver id for keyed mode\n", rxLinePrefix());
        return abandonOpen(r);
    }
    if (openSocket(r) < 0)
        return abandonOpen(r);
    // Keyed, the workers (if any) bring batches of their own.
    if (r->seal)
        r->opening = rxOpeningNew(cfg->cryptoThreads);
    if (!r->opening)
        r->batch = rxNewBatch();
    r->previousEnd = -1;
    r->progressTty = isatty(2);
    const char* damage = getenv("BROLVANE_TEST_DAMAGE_AT");
    r->damageAt = damage ? strtoll(damage, nullptr, 10) : -1;
    const char* shift = getenv("BROLVANE_TEST_CLOCK_SHIFT");
    r->clockShiftMs = shift ? strtoll(shift, nullptr, 10) * 1000 : 0;
    return r;
}

void receiverClose(Receiver* r) {
    if (!r)
        return;
    rxOpeningFree(r->opening);
    rxQueueRelease(&r->writer);
    rxStreamFree(&r->stream);
    close(r->sock);
    rxFreeBatch(r->batch);
    freeInterfaceDesc(r->netIf);
    sealReceiverFree(r->seal);
    r->writer.~RxWriter();
    free(r);
}

const sockaddr_in* receiverSenderAddress(const Receiver* r) {
    return r->t.senderKnown ? &r->t.sender : nullptr;
}

const char* receiverInterfaceName(const Receiver* r) {
    return r->netIf->ifName;
}

void receiverSetOutput(Receiver* r, const char* path) {
    r->cfg.outputPath = path;
}
