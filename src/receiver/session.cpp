// One receiver session: the socket, finding and joining the sender, reading datagrams in batches,
// answering acknowledgement requests, the end of the stream, and every way out of a transfer.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "fec/fec.h"
#include "log/log.h"
#include "receiver/receiver_internal.h"

volatile sig_atomic_t receiverStopRequested = 0;

// Blocks of slices beyond the two in assembly, and the time without any block or request for
// those two, before the receiver concludes that the sender went on without it.
constexpr int AHEAD_LIMIT = 32;
constexpr int AHEAD_PROOF_MS = 3000;
constexpr int LEAVE_REPEATS = 3;
constexpr int LINGER_CAP_MS = 10000;
// An announcement during a transfer, then this long without a block or request: the sender has
// moved on to a new admission.
constexpr int NEW_TRANSFER_PROOF_MS = 2000;
constexpr int NUDGE_PERIOD_MS = 50;

int64_t rxNowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

static const char* dotted(const sockaddr_in* a, char buf[16]) {
    return formatAddr(a, buf);
}

static const char* dottedAddr(uint32_t networkOrder, char buf[16]) {
    sockaddr_in a{};
    a.sin_addr.s_addr = networkOrder;
    return formatAddr(&a, buf);
}

static uint16_t controlPort(const Receiver* r) {
    return uint16_t(r->cfg.portBase + 1);
}

// ---- Sending ----

ssize_t receiverSend(Receiver* r, const void* data, size_t len, const sockaddr_in* to) {
    if (r->hooks.send)
        return r->hooks.send(r->hooks.ctx, data, len, to);
    return sendto(r->sock, data, len, 0, reinterpret_cast<const sockaddr*>(to), sizeof *to);
}

static bool mayAnswer(Receiver* r) {
    return r->answering && (!r->hooks.mayAnswer || r->hooks.mayAnswer(r->hooks.ctx));
}

static void sendOpcodeTo(Receiver* r, uint16_t opcode, const sockaddr_in* to) {
    std::array<uint8_t, OPCODE_ONLY_SIZE> msg;
    writeOpcodeOnly(msg, opcode);
    (void)receiverSend(r, msg.data(), msg.size(), to);
}

static void sendSliceAck(Receiver* r, uint32_t seq) {
    std::array<uint8_t, SLICE_ACK_SIZE> msg;
    writeSliceAck(msg, seq);
    (void)receiverSend(r, msg.data(), msg.size(), &r->sender);
}

static void sendResend(Receiver* r, uint32_t seq, uint32_t requestNo, const Bitmap& have) {
    std::array<uint8_t, RESEND_SIZE> msg;
    writeResend(msg, ResendFields{seq, requestNo, have});
    (void)receiverSend(r, msg.data(), msg.size(), &r->sender);
    r->resends++;
}

static void sendJoinTo(Receiver* r, uint32_t address) {
    std::array<uint8_t, JOIN_SIZE> msg;
    writeJoin(msg, JoinFields{r->cfg.capabilities, uint32_t(r->cfg.receiveBuffer)});
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(controlPort(r));
    (void)receiverSend(r, msg.data(), msg.size(), &to);
    r->joinsSent = true;
}

// Joins go to the named target, else to the known sender, else to everything a sender listens
// on: the interface's broadcast address (or, without one, the group a sender falls back to, or
// its own address on a loopback interface) and the rendezvous group.
static void sendJoins(Receiver* r) {
    if (r->cfg.joinTargetGiven)
        return sendJoinTo(r, r->cfg.joinTarget.sin_addr.s_addr);
    if (r->senderKnown)
        return sendJoinTo(r, r->sender.sin_addr.s_addr);
    if (r->cfg.waitForHello)
        return;
    uint32_t own = r->netIf->ifAddress;
    if (r->netIf->ifBroadcast != 0)
        sendJoinTo(r, r->netIf->ifBroadcast);
    else if ((ntohl(own) >> 24) == 127)
        sendJoinTo(r, own);
    else
        sendJoinTo(r, inet_addr("224.0.0.1"));
    if (r->cfg.rendezvousGiven)
        sendJoinTo(r, r->cfg.rendezvous.sin_addr.s_addr);
}

void leaveSender(Receiver* r) {
    if (!r->admitted || r->cfg.passive)
        return;
    r->admitted = false;
    r->answering = false;
    for (int i = 0; i < LEAVE_REPEATS; i++) {
        if (i > 0)
            usleep(5000);
        sendOpcodeTo(r, MSG_LEAVE, &r->sender);
    }
}

// ---- Endings ----

static void fail(Receiver* r, int status, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
static void fail(Receiver* r, int status, const char* fmt, ...) {
    if (r->phase == RX_PHASE_DONE)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    rxNote(r, true, "%s", text);
    r->status = status;
    r->phase = RX_PHASE_DONE;
    leaveSender(r);
}

static void failIncomplete(Receiver* r, const char* why) {
    fail(r, RX_EXIT_INCOMPLETE, "%s: the stream is incomplete (%llu bytes received)", why,
         (unsigned long long)r->delivered);
}

static void sliceLost(Receiver* r) {
    RxSlice* sl = &r->stream.slots[r->stream.nextSeq & 1];
    bool known = sl->bytes >= 0 && sl->seq == r->stream.nextSeq;
    r->lostSlice = r->stream.nextSeq;
    char why[256];
    if (known && rxComplete(sl))
        snprintf(why, sizeof why,
                 "slice %u could not be kept: the output is slower than the asynchronous sender",
                 r->stream.nextSeq);
    else if (known)
        snprintf(why, sizeof why,
                 "slice %u is lost: %d of its %d blocks are missing and FEC could not rebuild them",
                 r->stream.nextSeq, sl->nBlocks - sl->haveCount, sl->nBlocks);
    else
        snprintf(why, sizeof why, "slice %u is lost: none of its blocks arrived",
                 r->stream.nextSeq);
    failIncomplete(r, why);
}

// Slices beyond the window keep coming and nothing for the window does: the sender no longer
// waits for this receiver. A sender that waits asks about the window at least every second or
// so, which no stray or forged datagram can stop.
static void onAhead(Receiver* r, uint32_t seq) {
    if (++r->aheadRun < AHEAD_LIMIT || rxNowMs() - r->lastInWindowMs < AHEAD_PROOF_MS)
        return;
    if (!r->answering)
        return sliceLost(r);
    char why[256];
    snprintf(why, sizeof why,
             "the sender went on without this receiver (slice %u arrived while slice %u was "
             "incomplete)",
             seq, r->stream.nextSeq);
    failIncomplete(r, why);
}

// ---- Output ----

static void startFlush(Receiver* r);

static void checkEnd(Receiver* r) {
    if (r->phase != RX_PHASE_RECEIVING && r->phase != RX_PHASE_JOINED)
        return;
    int64_t end = r->stream.endSeq;
    if (end < 0)
        return;
    if (int64_t(r->stream.nextSeq) == end)
        return startFlush(r);
    // Without a return channel nothing more comes for a slice before the end once it is here.
    if (!r->answering && !r->waitingForRoom)
        sliceLost(r);
}

// Hands every complete slice that is next in order to the writer, while the buffer has room.
static void deliverReady(Receiver* r) {
    while (r->phase != RX_PHASE_DONE) {
        RxSlice* sl = rxReadySlice(&r->stream);
        if (!sl)
            break;
        size_t len = size_t(sl->bytes);
        if (r->writer.threadStarted && !writerHasRoom(&r->writer, len)) {
            r->waitingForRoom = true;
            return;
        }
        r->waitingForRoom = false;
        r->delivered += len;
        bool leave = r->hooks.delivered && r->hooks.delivered(r->hooks.ctx, sl->data, len);
        // The slice goes to the writer as it is; its slot takes a free buffer instead.
        if (r->writer.threadStarted)
            sl->data = writerExchange(&r->writer, sl->data, len);
        uint32_t seq = sl->seq;
        bool requested = sl->requested;
        rxAdvance(&r->stream);
        if (requested && mayAnswer(r))
            sendSliceAck(r, seq);
        if (leave) {
            leaveSender(r);
            r->status = RX_EXIT_INCOMPLETE;
            r->phase = RX_PHASE_DONE;
            return;
        }
    }
    r->waitingForRoom = false;
    checkEnd(r);
}

static void onFlushed(Receiver* r, int64_t now) {
    if (r->cfg.sha256Mode == RX_SHA_CHECK &&
        memcmp(r->writer.digest, r->cfg.sha256Expected, 32) != 0) {
        char got[65], want[65];
        formatSha256(r->writer.digest, got);
        formatSha256(r->cfg.sha256Expected, want);
        return fail(r, RX_EXIT_CHECKSUM,
                    "the stream's SHA-256 is %s, not the %s given: the copy is damaged", got, want);
    }
    r->status = RX_EXIT_OK;
    if (!r->answering) {
        r->phase = RX_PHASE_DONE;
        return;
    }
    if (mayAnswer(r))
        sendSliceAck(r, uint32_t(r->stream.endSeq));
    r->phase = RX_PHASE_LINGER;
    r->lingerUntilMs = now + r->cfg.lingerMs;
}

static void startFlush(Receiver* r) {
    r->phase = RX_PHASE_FLUSHING;
    r->endMs = rxNowMs();
    writerFinish(&r->writer);
    if (!r->writer.threadStarted)
        onFlushed(r, r->endMs);
}

// ---- Joining ----

static void noteRunningWithout(Receiver* r, const sockaddr_in* from) {
    if (r->runningNoticePrinted || r->cfg.joinMode == RX_JOIN_NEVER)
        return;
    if (r->cfg.senderGiven && !sameAddr(from, &r->cfg.sender))
        return;
    r->runningNoticePrinted = true;
    char a[16];
    rxNote(r, false,
           "a transfer from %s is running without this receiver; waiting for the next one",
           dotted(from, a));
    // Should the sender have admitted this receiver and its reply been lost, it would wait for
    // answers that never come: let it go on with the others.
    if (r->joinsSent && !r->cfg.passive) {
        sockaddr_in to = *from;
        to.sin_port = htons(controlPort(r));
        sendOpcodeTo(r, MSG_LEAVE, &to);
    }
}

static void setArrivalInfo(Receiver* r, bool on) {
    on = on || r->cfg.recordArrival;
    if (on == r->arrivalInfo)
        return;
    int v = on ? 1 : 0;
    setsockopt(r->sock, IPPROTO_IP, IP_PKTINFO, &v, sizeof v);
    if (r->cfg.recordArrival)
        setsockopt(r->sock, IPPROTO_IP, IP_RECVTTL, &v, sizeof v);
    r->arrivalInfo = on;
}

int joinReceiverGroup(Receiver* r, uint32_t group) {
    for (int i = 0; i < r->groupCount; i++)
        if (r->groups[i] == group)
            return 0;
    ip_mreqn req{};
    req.imr_multiaddr.s_addr = group;
    req.imr_ifindex = r->netIf->ifIndex;
    if (setsockopt(r->sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) < 0) {
        char a[16];
        printMessage("%s: cannot join the group %s on %s: %s\n", RECEIVER_NAME,
                     dottedAddr(group, a), r->netIf->ifName, strerror(errno));
        return -1;
    }
    if (r->groupCount < RX_MAX_GROUPS)
        r->groups[r->groupCount++] = group;
    return 0;
}

static void joinDataGroup(Receiver* r, uint32_t dataAddress) {
    if ((ntohl(dataAddress) >> 28) == 14)
        (void)joinReceiverGroup(r, dataAddress);
}

static void beginReception(Receiver* r, int blockSize) {
    rxStreamStart(&r->stream, blockSize, r->cfg.fecRepair != 0);
    if (r->cfg.outputKind != RX_OUT_NONE) {
        writerStart(&r->writer, r->cfg.bufferBytes, blockSize);
        for (int i = 0; i < 2; i++) {
            r->ownData[i] = r->stream.slots[i].data;
            r->stream.slots[i].data = r->writer.spare[i];
        }
    }
    setArrivalInfo(r, false);
    r->phase = RX_PHASE_JOINED;
    r->tookPart = true;
}

static bool validBlockSize(uint32_t blockSize) {
    return blockSize > 0 && blockSize <= MAX_UDP_PAYLOAD - DATA_HEADER_SIZE;
}

// An asynchronous sender (or --passive): listen only, with what the announcement tells.
static void startListening(Receiver* r, const HelloFields* h, int64_t now) {
    if (!validBlockSize(h->blockSize))
        return;
    r->async = true;
    r->answering = false;
    joinDataGroup(r, h->dataAddress);
    beginReception(r, h->blockSize);
    r->lastHeardMs = now;
    char s[16], d[16];
    rxNote(r, false, "listening to %s without answering (%s, block size %u, data to %s)",
           dotted(&r->sender, s),
           (h->capabilities & CAP_ASYNC_MODE) ? "asynchronous transfer" : "passive",
           unsigned(h->blockSize), dottedAddr(h->dataAddress, d));
}

static void onHello(Receiver* r, std::span<const uint8_t> msg, const sockaddr_in* from,
                    const RxArrival* arrival, bool rehello, int64_t now) {
    HelloFields h{};
    if (!readHello(msg, &h) || getPort(from) != controlPort(r))
        return;
    if (r->cfg.senderGiven && !sameAddr(from, &r->cfg.sender))
        return;
    if (r->phase == RX_PHASE_DISCOVER && !r->senderKnown) {
        // Only a sender on the chosen interface: a relay's own sender on its other interface
        // is heard here too.
        if (r->arrivalInfo && arrival->ifIndex != 0 && arrival->ifIndex != r->netIf->ifIndex)
            return;
        r->sender = *from;
        r->senderKnown = true;
    }
    if (!r->senderKnown || !sameAddr(from, &r->sender))
        return;
    r->lastHeardMs = now;
    r->sender.sin_port = htons(controlPort(r));
    switch (r->phase) {
    case RX_PHASE_DISCOVER:
        if (rehello)
            return noteRunningWithout(r, from);
        if ((h.capabilities & CAP_ASYNC_MODE) || r->cfg.passive)
            return startListening(r, &h, now);
        if (r->cfg.joinMode == RX_JOIN_AUTO) {
            sendJoins(r);
            r->nextJoinMs = now + r->cfg.joinIntervalMs;
            // Listening on the data address already shows a transfer that starts before the
            // answer to the join arrives.
            if (validBlockSize(h.blockSize)) {
                r->announcedBlockSize = h.blockSize;
                joinDataGroup(r, h.dataAddress);
            }
        }
        return;
    case RX_PHASE_RECEIVING:
    case RX_PHASE_FLUSHING:
        // Proven only if the transfer then stays quiet: one announcement could be a stray.
        if (!rehello && r->helloSeenMs < 0)
            r->helloSeenMs = now;
        return;
    case RX_PHASE_LINGER:
        if (!rehello) // the sender has moved on to its next admission
            r->phase = RX_PHASE_DONE;
        return;
    default:
        return;
    }
}

static void onJoinReply(Receiver* r, std::span<const uint8_t> msg, const sockaddr_in* from,
                        int64_t now) {
    JoinReplyFields f{};
    if (!readJoinReply(msg, &f) || getPort(from) != controlPort(r))
        return;
    if (r->cfg.senderGiven && !sameAddr(from, &r->cfg.sender))
        return;
    if (r->hooks.joinReply)
        r->hooks.joinReply(r->hooks.ctx, &f);
    bool ours = !r->senderKnown || sameAddr(from, &r->sender);
    if (r->phase != RX_PHASE_DISCOVER || !ours || r->cfg.joinMode == RX_JOIN_NEVER) {
        // Another sender admitted this receiver too: let it go on without waiting for it.
        if (!ours && f.receiverNumber >= 0 && r->cfg.joinMode == RX_JOIN_AUTO)
            sendOpcodeTo(r, MSG_LEAVE, from);
        if (ours && r->phase != RX_PHASE_DISCOVER) {
            r->lastHeardMs = now;
            if (r->admitted && r->slot < 0 && f.receiverNumber >= 0 &&
                f.receiverNumber < BITMAP_BITS)
                r->slot = f.receiverNumber; // a late answer to a join of an adopted transfer
        }
        return;
    }
    char s[16], d[16];
    if (f.receiverNumber == -1)
        return fail(r, RX_EXIT_REFUSED,
                    "the sender %s refused this receiver: its table is full, or it sends "
                    "point-to-point to another receiver",
                    dotted(from, s));
    if (f.receiverNumber < 0 || f.receiverNumber >= BITMAP_BITS || !validBlockSize(f.blockSize)) {
        r->ignored++;
        return;
    }
    r->sender = *from;
    r->senderKnown = true;
    r->admitted = true;
    r->answering = !r->cfg.passive;
    r->slot = f.receiverNumber;
    r->lastHeardMs = now;
    joinDataGroup(r, f.dataAddress);
    beginReception(r, int(f.blockSize));
    r->nextStartMs = now;
    r->nextJoinMs = now + r->cfg.rejoinIntervalMs;
    rxNote(r, false, "joined %s as receiver #%d (block size %u, data to %s)", dotted(from, s),
           f.receiverNumber, f.blockSize, dottedAddr(f.dataAddress, d));
}

// ---- Data, FEC and acknowledgement requests ----

static void markEnd(Receiver* r, uint32_t seq) {
    if (r->stream.endSeq >= 0 || rxWindow(&r->stream, seq) == RX_BEHIND)
        return;
    if (r->answering && rxWindow(&r->stream, seq) != RX_IN_WINDOW)
        return onAhead(r, seq);
    // The sender asks about the end only once every receiver confirmed the slice before it,
    // and this one confirms a slice only once it is in the write buffer.
    if (r->answering && seq != r->stream.nextSeq) {
        r->ignored++;
        return;
    }
    r->stream.endSeq = seq;
    RxSlice* sl = &r->stream.slots[seq & 1];
    if (sl->bytes >= 0 && sl->seq == seq)
        sl->bytes = -1; // blocks claimed for the end slice, which has none
    deliverReady(r);
}

static void beginBlocks(Receiver* r, int64_t now) {
    if (r->phase == RX_PHASE_JOINED) {
        r->phase = RX_PHASE_RECEIVING;
        r->firstBlockMs = now;
    }
}

static void afterStore(Receiver* r, int result, uint32_t seq, int64_t now) {
    if (result == RX_OUT_AHEAD)
        return onAhead(r, seq);
    if (result == RX_REJECTED)
        return;
    r->aheadRun = 0;
    r->lastInWindowMs = now;
    if (result == RX_STORED)
        deliverReady(r);
}

static void onData(Receiver* r, std::span<const uint8_t> msg, int64_t now) {
    DataHeader h{};
    if (!readDataHeader(msg, &h) || msg.size() <= DATA_HEADER_SIZE) {
        r->ignored++;
        return;
    }
    if (r->hooks.dropBlock && r->hooks.dropBlock(r->hooks.ctx, false, h.sliceSeq, h.blockNo))
        return;
    beginBlocks(r, now);
    afterStore(r, rxStoreData(&r->stream, &h, msg.subspan(DATA_HEADER_SIZE)), h.sliceSeq, now);
}

static void onFec(Receiver* r, std::span<const uint8_t> msg, int64_t now) {
    FecHeader h{};
    if (!readFecHeader(msg, &h)) {
        r->ignored++;
        return;
    }
    if (r->hooks.dropBlock && r->hooks.dropBlock(r->hooks.ctx, true, h.sliceSeq, h.fecBlockNo))
        return;
    beginBlocks(r, now);
    int result = rxStoreFec(&r->stream, &h, msg.subspan(DATA_HEADER_SIZE));
    if (result == RX_END_MARK)
        return markEnd(r, h.sliceSeq);
    afterStore(r, result, h.sliceSeq, now);
}

static void onAckRequest(Receiver* r, const AckRequestFields& f, int64_t now) {
    beginBlocks(r, now);
    if (r->answering && r->slot >= 0 && bitmapTest(f.readyReceivers, r->slot))
        return; // the sender has this receiver's confirmation already
    if (f.sliceBytes == 0) {
        if (r->phase == RX_PHASE_LINGER && int64_t(f.sliceSeq) == r->stream.endSeq) {
            if (mayAnswer(r))
                sendSliceAck(r, f.sliceSeq);
            r->lingerUntilMs = now + r->cfg.lingerMs;
            if (r->lingerUntilMs > r->endMs + LINGER_CAP_MS)
                r->lingerUntilMs = r->endMs + LINGER_CAP_MS;
        } else if (r->phase == RX_PHASE_RECEIVING) {
            markEnd(r, f.sliceSeq);
        }
        return;
    }
    if (!r->answering)
        return;
    int w = rxWindow(&r->stream, f.sliceSeq);
    if (w == RX_AHEAD)
        return onAhead(r, f.sliceSeq);
    r->aheadRun = 0;
    r->lastInWindowMs = now;
    if (w == RX_BEHIND || r->phase != RX_PHASE_RECEIVING) {
        if (mayAnswer(r))
            sendSliceAck(r, f.sliceSeq); // this receiver's confirmation was lost
        return;
    }
    RxSlice* sl = rxSliceFor(&r->stream, f.sliceSeq, f.sliceBytes);
    if (!sl) {
        r->ignored++;
        return;
    }
    if (rxComplete(sl)) {
        // Confirmed only once it sits in the write buffer: a full buffer slows the sender down.
        sl->requested = true;
        deliverReady(r);
        return;
    }
    if (mayAnswer(r))
        sendResend(r, f.sliceSeq, f.requestNo, sl->have);
}

// Between transfers the last one's end may be asked again: this receiver's confirmation was lost.
static bool answerPreviousEnd(Receiver* r, std::span<const uint8_t> msg, const sockaddr_in* from) {
    AckRequestFields f{};
    if (r->previousEnd < 0 || !sameAddr(from, &r->previousSender) || !readAckRequest(msg, &f) ||
        f.sliceBytes != 0 || int64_t(f.sliceSeq) != r->previousEnd || r->cfg.passive)
        return false;
    if (!r->hooks.mayAnswer || r->hooks.mayAnswer(r->hooks.ctx)) {
        std::array<uint8_t, SLICE_ACK_SIZE> ack;
        writeSliceAck(ack, f.sliceSeq);
        (void)receiverSend(r, ack.data(), ack.size(), &r->previousSender);
    }
    return true;
}

// The answer to this receiver's join was lost, yet the sender it joined starts a transfer at its
// first slice: the sender most likely admitted it and waits for it, so it takes part (a sender
// that did not admit it ignores its answers, and it then ends as incomplete).
static bool adoptTransfer(Receiver* r, std::span<const uint8_t> msg, const sockaddr_in* from) {
    if (!r->senderKnown || !sameAddr(from, &r->sender) || !r->joinsSent ||
        r->announcedBlockSize == 0 || r->cfg.passive || r->cfg.joinMode != RX_JOIN_AUTO ||
        msg.size() < 8)
        return false;
    uint32_t slice =
        uint32_t(msg[4]) << 24 | uint32_t(msg[5]) << 16 | uint32_t(msg[6]) << 8 | msg[7];
    if (slice != 0)
        return false;
    r->admitted = true;
    r->answering = true;
    r->slot = -1;
    beginReception(r, int(r->announcedBlockSize));
    char s[16];
    rxNote(r, false,
           "taking part in the transfer of %s from its first slice (its answer to the "
           "join was lost)",
           dotted(from, s));
    return true;
}

static void onTransferMessage(Receiver* r, uint16_t op, std::span<const uint8_t> msg,
                              const sockaddr_in* from, int64_t now) {
    if (r->phase == RX_PHASE_DISCOVER) {
        if (op == MSG_ACK_REQUEST && answerPreviousEnd(r, msg, from))
            return;
        if (getPort(from) != controlPort(r))
            return;
        if (!adoptTransfer(r, msg, from))
            return noteRunningWithout(r, from);
    }
    bool fromSender = sameAddr(from, &r->sender) && getPort(from) == controlPort(r);
    if (!fromSender) {
        r->ignored++;
        return;
    }
    r->lastHeardMs = now;
    r->helloSeenMs = -1;
    if (r->phase == RX_PHASE_DONE)
        return;
    if (op == MSG_DATA) {
        if (r->phase <= RX_PHASE_RECEIVING)
            onData(r, msg, now);
    } else if (op == MSG_FEC) {
        if (r->phase <= RX_PHASE_RECEIVING)
            onFec(r, msg, now);
    } else {
        AckRequestFields f{};
        if (!readAckRequest(msg, &f))
            r->ignored++;
        else
            onAckRequest(r, f, now);
    }
}

static void handleDatagram(Receiver* r, std::span<const uint8_t> msg, const sockaddr_in* from,
                           const RxArrival* arrival, int64_t now) {
    if (r->hooks.datagram)
        r->hooks.datagram(r->hooks.ctx, msg, from, arrival);
    r->datagrams++;
    uint16_t op = readOpcode(msg);
    switch (op) {
    case HELLO_WIRE_OPCODE:
    case MSG_REHELLO:
        return onHello(r, msg, from, arrival, op == MSG_REHELLO, now);
    case MSG_JOIN_REPLY:
        return onJoinReply(r, msg, from, now);
    case MSG_DATA:
    case MSG_FEC:
    case MSG_ACK_REQUEST:
        return onTransferMessage(r, op, msg, from, now);
    default:
        if (r->phase != RX_PHASE_DISCOVER)
            r->ignored++;
        return;
    }
}

// ---- The loop ----

static RxArrival arrivalOf(msghdr* mh) {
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

// Reads one batch without waiting and handles it. Returns the number of datagrams.
static int receiveBatch(Receiver* r, int64_t now) {
    RxBatch* b = r->batch;
    for (int i = 0; i < RX_BATCH; i++) {
        msghdr* mh = &b->msgs[i].msg_hdr;
        mh->msg_namelen = sizeof b->from[i];
        mh->msg_control = r->arrivalInfo ? b->control[i] : nullptr;
        mh->msg_controllen = r->arrivalInfo ? sizeof b->control[i] : 0;
        mh->msg_flags = 0;
    }
    int n = recvmmsg(r->sock, b->msgs, RX_BATCH, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n && r->phase != RX_PHASE_DONE; i++) {
        RxArrival a = r->arrivalInfo ? arrivalOf(&b->msgs[i].msg_hdr) : RxArrival{0, -1, 0};
        std::span<const uint8_t> msg(b->buffers + size_t(i) * RX_DATAGRAM_MAX, b->msgs[i].msg_len);
        handleDatagram(r, msg, &b->from[i], &a, now);
    }
    return n < 0 ? 0 : n;
}

static void discoveryTimers(Receiver* r, int64_t now) {
    bool joining = r->cfg.joinMode == RX_JOIN_AUTO && !r->cfg.passive;
    if (joining && now >= r->nextJoinMs) {
        sendJoins(r);
        r->nextJoinMs = now + r->cfg.joinIntervalMs;
    }
    if (r->cfg.timeoutSec <= 0 || now - r->startMs < int64_t(r->cfg.timeoutSec) * 1000)
        return;
    char a[16], s[16];
    sockaddr_in own{};
    own.sin_addr.s_addr = r->netIf->ifAddress;
    if (!r->senderKnown || r->cfg.senderGiven)
        return fail(r, RX_EXIT_INCOMPLETE,
                    "no sender heard after %d s on %s (%s), port %d: is the sender on this LAN "
                    "and port? try --interface or --sender",
                    r->cfg.timeoutSec, r->netIf->ifName, dotted(&own, a), r->cfg.portBase);
    fail(r, RX_EXIT_INCOMPLETE,
         "the sender %s did not admit this receiver within %d s (a transfer may be running "
         "without it)",
         dotted(&r->sender, s), r->cfg.timeoutSec);
}

static void runTimers(Receiver* r, int64_t now) {
    if (r->phase == RX_PHASE_DISCOVER)
        return discoveryTimers(r, now);
    if (r->phase == RX_PHASE_LINGER) {
        if (now >= r->lingerUntilMs)
            r->phase = RX_PHASE_DONE;
        return;
    }
    if (r->phase == RX_PHASE_JOINED && r->admitted) {
        if (r->cfg.requestStart && now >= r->nextStartMs) {
            sendOpcodeTo(r, MSG_START, &r->sender);
            r->nextStartMs = now + 1000;
        }
        if (r->cfg.rejoinIntervalMs > 0 && now >= r->nextJoinMs) {
            sendJoinTo(r, r->sender.sin_addr.s_addr); // answered again: the sender is alive
            // Often enough that a silent admission is never taken for a sender gone.
            int64_t every = r->cfg.rejoinIntervalMs;
            if (r->cfg.silenceSec > 0 && every > int64_t(r->cfg.silenceSec) * 1000 / 3)
                every = int64_t(r->cfg.silenceSec) * 1000 / 3;
            r->nextJoinMs = now + every;
        }
    }
    int state = r->writer.state.load(std::memory_order_acquire);
    if (state == RX_WRITER_FAILED)
        return fail(r, RX_EXIT_OUTPUT, "%s; leaving the transfer", r->writer.error);
    if (r->phase == RX_PHASE_FLUSHING) {
        if (state == RX_WRITER_DONE)
            onFlushed(r, now);
        return;
    }
    // Between full eighths of the ring the writer is woken here, so that a pause of the
    // sender never leaves data unwritten.
    if (now >= r->nextNudgeMs) {
        writerNudge(&r->writer);
        r->nextNudgeMs = now + NUDGE_PERIOD_MS;
    }
    if (r->waitingForRoom)
        deliverReady(r);
    if (r->helloSeenMs >= 0 && now - r->helloSeenMs >= NEW_TRANSFER_PROOF_MS)
        return failIncomplete(r, "the sender started a new transfer before this one was complete");
    // A listener waiting for an asynchronous start has only the announcements to go by: there
    // the limit for finding a sender applies.
    int limit = r->phase == RX_PHASE_JOINED && !r->admitted ? r->cfg.timeoutSec : r->cfg.silenceSec;
    char s[16], why[128];
    if (limit > 0 && now - r->lastHeardMs >= int64_t(limit) * 1000) {
        snprintf(why, sizeof why, "the sender %s has been silent for %d s", dotted(&r->sender, s),
                 limit);
        failIncomplete(r, why);
    }
}

static void waitForDatagrams(Receiver* r) {
    int ms = r->waitingForRoom || r->phase == RX_PHASE_FLUSHING ? 2 : 50;
    pollfd p{r->sock, POLLIN, 0};
    (void)poll(&p, 1, ms);
}

static void runLoop(Receiver* r) {
    while (r->phase != RX_PHASE_DONE) {
        int64_t now = rxNowMs();
        if (receiverStopRequested) {
            failIncomplete(r, "interrupted");
            return;
        }
        if (r->hooks.tick && r->hooks.tick(r->hooks.ctx, r)) {
            if (r->phase != RX_PHASE_DONE && r->phase != RX_PHASE_LINGER)
                r->status = RX_EXIT_INCOMPLETE;
            r->phase = RX_PHASE_DONE;
            return;
        }
        runTimers(r, now);
        if ((r->phase == RX_PHASE_RECEIVING || r->phase == RX_PHASE_FLUSHING) &&
            now >= r->nextProgressMs)
            rxShowProgress(r, now);
        if (r->phase == RX_PHASE_DONE)
            return;
        int n = receiveBatch(r, now);
        if (n == RX_BATCH)
            continue;
        // A short batch means the queue is drained: pause briefly rather than wake per datagram.
        if (n > 0)
            usleep(200);
        else
            waitForDatagrams(r);
    }
}

// ---- Set-up and transfers ----

static void beginTransfer(Receiver* r) {
    int64_t now = rxNowMs();
    r->phase = RX_PHASE_DISCOVER;
    r->status = RX_EXIT_INCOMPLETE;
    r->senderKnown = r->cfg.senderGiven != 0;
    if (r->senderKnown) {
        r->sender = r->cfg.sender;
        r->sender.sin_port = htons(controlPort(r));
    }
    r->async = r->answering = r->admitted = r->joinsSent = r->tookPart = false;
    r->slot = -1;
    r->announcedBlockSize = 0;
    r->startMs = r->lastHeardMs = r->nextJoinMs = r->nextStartMs = now;
    r->firstBlockMs = r->endMs = r->helloSeenMs = -1;
    r->nextProgressMs = r->nextNudgeMs = now;
    r->lastProgressMs = 0;
    r->lastProgressBytes = 0;
    r->runningNoticePrinted = r->waitingForRoom = false;
    r->aheadRun = 0;
    r->lastInWindowMs = now;
    r->lostSlice = -1;
    r->datagrams = r->ignored = r->resends = r->delivered = 0;
    r->stream.endSeq = -1;
    r->stream.nextSeq = 0;
    r->stream.counters = RxCounters{};
    setArrivalInfo(r, !r->cfg.senderGiven);
}

static void fillReport(Receiver* r, TransferReport* rep) {
    *rep = TransferReport{};
    rep->status = r->status;
    rep->admitted = r->tookPart;
    rep->started = r->firstBlockMs >= 0;
    rep->bytes = r->delivered;
    int64_t end = r->endMs >= 0 ? r->endMs : rxNowMs();
    rep->seconds = r->firstBlockMs >= 0 ? double(end - r->firstBlockMs) / 1000 : 0;
    rep->datagrams = r->datagrams;
    rep->ignored = r->ignored + r->stream.counters.ignored;
    rep->resends = r->resends;
    rep->fecRepairs = r->stream.counters.fecRepairs;
    rep->lostSlice = r->lostSlice;
    rep->sender = r->sender;
    if (r->cfg.sha256Mode != RX_SHA_NONE && r->writer.state.load() == RX_WRITER_DONE)
        formatSha256(r->writer.digest, rep->sha256);
    if (r->cfg.pipeCommand)
        snprintf(rep->output, sizeof rep->output, "%.2000s through \"%.1000s\"",
                 r->writer.outputName, r->cfg.pipeCommand);
    else
        snprintf(rep->output, sizeof rep->output, "%s", r->writer.outputName);
}

int receiveTransfer(Receiver* r, int transferNo, TransferReport* report) {
    beginTransfer(r);
    int openStatus = RX_EXIT_OUTPUT;
    if (writerOpen(&r->writer, &r->cfg, transferNo, &openStatus) < 0) {
        r->status = openStatus;
        r->phase = RX_PHASE_DONE;
    } else {
        char a[16];
        sockaddr_in own{};
        own.sin_addr.s_addr = r->netIf->ifAddress;
        rxNote(r, false, "waiting for a sender on %s (%s), port %d", r->netIf->ifName,
               dotted(&own, a), r->cfg.portBase);
        runLoop(r);
    }
    rxEndProgress(r);
    // The slices in assembly give the writer's buffers back (none of them is queued).
    if (r->writer.threadStarted)
        for (int i = 0; i < 2; i++)
            r->stream.slots[i].data = r->ownData[i];
    // A writer still busy after a failure is left to the process's end, unless another transfer
    // follows: it may be stuck on an output that no longer reads.
    bool writerIdle = r->writer.state.load() != RX_WRITER_RUNNING;
    if (writerIdle || r->cfg.loop)
        writerClose(&r->writer);
    TransferReport local;
    TransferReport* rep = report ? report : &local;
    fillReport(r, rep);
    rxSummary(r, rep);
    r->previousEnd = r->status == RX_EXIT_OK && r->admitted ? r->stream.endSeq : -1;
    r->previousSender = r->sender;
    return r->status;
}

Receiver* openReceiver(const ReceiverConfig* cfg, const ReceiverHooks* hooks) {
    Receiver* r = static_cast<Receiver*>(allocZeroed(sizeof(Receiver)));
    new (&r->writer) RxWriter();
    r->cfg = *cfg;
    if (hooks)
        r->hooks = *hooks;
    r->netIf = selectInterface(cfg->interfaceName);
    fec_setup();
    r->sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (r->sock < 0) {
        printMessage("%s: socket: %s\n", RECEIVER_NAME, strerror(errno));
        return nullptr;
    }
    int size = cfg->receiveBuffer;
    // Beyond the system's ceiling only with privileges; the ordinary option is capped quietly.
    if (setsockopt(r->sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
        setsockopt(r->sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(uint16_t(cfg->portBase));
    if (bind(r->sock, reinterpret_cast<sockaddr*>(&any), sizeof any) < 0) {
        if (errno == EADDRINUSE)
            printMessage("%s: port %d is already in use on this host: another receiver runs here, "
                         "and the sender tells receivers apart by address alone; stop it, or "
                         "use another --portbase with a sender on that port\n",
                         RECEIVER_NAME, cfg->portBase);
        else
            printMessage("%s: cannot bind port %d: %s\n", RECEIVER_NAME, cfg->portBase,
                         strerror(errno));
        close(r->sock);
        return nullptr;
    }
    int on = 1;
    setsockopt(r->sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    ip_mreqn req{};
    req.imr_ifindex = r->netIf->ifIndex;
    setsockopt(r->sock, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req);
    if (cfg->rendezvousGiven && joinReceiverGroup(r, cfg->rendezvous.sin_addr.s_addr) < 0) {
        close(r->sock);
        return nullptr;
    }
    r->batch = static_cast<RxBatch*>(allocZeroed(sizeof(RxBatch)));
    r->batch->buffers = static_cast<uint8_t*>(allocZeroed(size_t(RX_BATCH) * RX_DATAGRAM_MAX));
    for (int i = 0; i < RX_BATCH; i++) {
        RxBatch* b = r->batch;
        b->iov[i] = {b->buffers + size_t(i) * RX_DATAGRAM_MAX, RX_DATAGRAM_MAX};
        b->msgs[i].msg_hdr.msg_name = &b->from[i];
        b->msgs[i].msg_hdr.msg_iov = &b->iov[i];
        b->msgs[i].msg_hdr.msg_iovlen = 1;
    }
    r->previousEnd = -1;
    r->progressTty = isatty(2);
    return r;
}

void closeReceiver(Receiver* r) {
    if (!r)
        return;
    writerClose(&r->writer);
    rxStreamFree(&r->stream);
    close(r->sock);
    free(r->batch->buffers);
    free(r->batch);
    freeInterfaceDesc(r->netIf);
    r->writer.~RxWriter();
    free(r);
}

const sockaddr_in* receiverSenderAddress(const Receiver* r) {
    return r->senderKnown ? &r->sender : nullptr;
}

const char* receiverInterfaceName(const Receiver* r) {
    return r->netIf->ifName;
}

void setReceiverOutput(Receiver* r, const char* path) {
    r->cfg.outputPath = path;
}
