// Reception: data and FEC blocks into the slices in assembly, answers to acknowledgement
// requests, complete slices to the writer in order, and the end of the stream.
#include <stdio.h>
#include <string.h>

#include "receiver/session.h"

// Blocks of slices beyond the two in assembly, and the time without any block or request for
// those two, before the receiver concludes that the sender went on without it.
constexpr int AHEAD_LIMIT = 32;
constexpr int AHEAD_PROOF_MS = 3000;

bool rxMayAnswer(Receiver* r) {
    return r->t.answering && (!r->hooks.mayAnswer || r->hooks.mayAnswer(r->hooks.ctx));
}

void rxSendSliceAck(Receiver* r, uint32_t seq) {
    std::array<uint8_t, SLICE_ACK_SIZE> msg;
    writeSliceAck(msg, seq);
    (void)receiverSend(r, msg.data(), msg.size(), &r->t.sender);
}

static void sendResend(Receiver* r, uint32_t seq, uint32_t requestNo, const Bitmap& have) {
    std::array<uint8_t, RESEND_SIZE> msg;
    writeResend(msg, ResendFields{seq, requestNo, have});
    (void)receiverSend(r, msg.data(), msg.size(), &r->t.sender);
    r->t.resends++;
}

void rxSliceLost(Receiver* r) {
    RxSlice* sl = &r->stream.slots[r->stream.nextSeq & 1];
    bool known = sl->byteCount >= 0 && sl->sliceSeq == r->stream.nextSeq;
    r->t.lostSlice = r->stream.nextSeq;
    char why[256];
    if (known && rxComplete(sl))
        snprintf(why, sizeof why,
                 "slice %u could not be kept: the output is slower than the asynchronous sender",
                 r->stream.nextSeq);
    else if (known)
        snprintf(why, sizeof why,
                 "slice %u is lost: %d of its %d blocks are missing and FEC could not rebuild them",
                 r->stream.nextSeq, sl->nrBlocks - sl->haveCount, sl->nrBlocks);
    else
        snprintf(why, sizeof why, "slice %u is lost: none of its blocks arrived",
                 r->stream.nextSeq);
    rxFailIncomplete(r, why);
}

// Slices beyond the window keep coming and nothing for the window does: the sender no longer
// waits for this receiver. A sender that waits asks about the window at least every second or
// so, which no stray or forged datagram can stop.
void rxOnAhead(Receiver* r, uint32_t seq) {
    if (++r->t.aheadRun < AHEAD_LIMIT ||
        monotonicMilliseconds() - r->t.lastInWindowMs < AHEAD_PROOF_MS)
        return;
    if (!r->t.answering)
        return rxSliceLost(r);
    char why[256];
    snprintf(why, sizeof why,
             "the sender went on without this receiver (slice %u arrived while slice %u was "
             "incomplete)",
             seq, r->stream.nextSeq);
    rxFailIncomplete(r, why);
}

// ---- Output ----

// Hands the slice to the writer (or the hooks alone without output) and confirms it when the
// sender asked. Returns the delivered hook's wish to leave.
static bool deliverSlice(Receiver* r, RxSlice* sl, size_t len) {
    if (r->damageAt >= 0 && uint64_t(r->damageAt) >= r->t.delivered &&
        uint64_t(r->damageAt) < r->t.delivered + len)
        sl->data[uint64_t(r->damageAt) - r->t.delivered] ^= 0x01;
    r->t.delivered += len;
    bool leave = r->hooks.delivered && r->hooks.delivered(r->hooks.ctx, sl->data, len);
    // The slice goes to the writer as it is; its slot takes a free buffer instead.
    if (r->writer.queue.threadStarted)
        sl->data = rxQueueExchange(&r->writer.queue, sl->data, len);
    uint32_t sliceSeq = sl->sliceSeq;
    bool requested = sl->requested;
    rxAdvance(&r->stream);
    if (requested && rxMayAnswer(r))
        rxSendSliceAck(r, sliceSeq);
    return leave;
}

void rxDeliverReady(Receiver* r) {
    while (r->t.phase != RX_PHASE_DONE) {
        RxSlice* sl = rxReadySlice(&r->stream);
        if (!sl)
            break;
        size_t len = size_t(sl->byteCount);
        if (r->writer.queue.threadStarted && !rxQueueHasRoom(&r->writer.queue, len)) {
            r->t.waitingForRoom = true;
            return;
        }
        r->t.waitingForRoom = false;
        if (deliverSlice(r, sl, len)) {
            receiverLeave(r);
            r->t.status = RX_EXIT_INCOMPLETE;
            r->t.phase = RX_PHASE_DONE;
            return;
        }
    }
    r->t.waitingForRoom = false;
    rxCheckEnd(r);
}

static void beginBlocks(Receiver* r, int64_t now) {
    if (r->t.phase == RX_PHASE_JOINED) {
        r->t.phase = RX_PHASE_RECEIVING;
        r->t.firstBlockMs = now;
    }
}

static void afterStore(Receiver* r, int result, uint32_t seq, int64_t now) {
    if (result == RX_OUT_AHEAD)
        return rxOnAhead(r, seq);
    if (result == RX_REJECTED)
        return;
    r->t.aheadRun = 0;
    r->t.lastInWindowMs = now;
    if (result == RX_STORED)
        rxDeliverReady(r);
}

static void onData(Receiver* r, std::span<const uint8_t> msg, int64_t now) {
    DataHeader h{};
    if (!readDataHeader(msg, &h) || msg.size() <= DATA_HEADER_SIZE) {
        r->t.ignored++;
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
        r->t.ignored++;
        return;
    }
    if (r->hooks.dropBlock && r->hooks.dropBlock(r->hooks.ctx, true, h.sliceSeq, h.fecBlockNo))
        return;
    beginBlocks(r, now);
    int result = rxStoreFec(&r->stream, &h, msg.subspan(DATA_HEADER_SIZE));
    if (result == RX_END_MARK && !r->t.async) {
        r->t.ignored++; // only a sender without return channel ends the stream with FEC blocks
        return;
    }
    if (result == RX_END_MARK)
        return rxMarkEnd(r, h.sliceSeq);
    afterStore(r, result, h.sliceSeq, now);
}

// A request for a slice in the window while blocks come: confirmed once complete and in the
// write buffer, else answered with the blocks that are here.
static void requestInWindow(Receiver* r, const AckRequestFields& f) {
    RxSlice* sl = rxSliceFor(&r->stream, f.sliceSeq, f.sliceBytes, false);
    if (!sl) {
        r->t.ignored++;
        return;
    }
    if (rxComplete(sl)) {
        // Confirmed only once it sits in the write buffer: a full buffer slows the sender down.
        sl->requested = true;
        rxDeliverReady(r);
        return;
    }
    if (rxMayAnswer(r))
        sendResend(r, f.sliceSeq, f.requestNo, sl->have);
}

// A request for a slice already handed on, with a size other than the one written: what went to
// the output was not the sender's slice, and confirming it would pass a damaged copy. True when
// the transfer failed.
static bool handedAnotherSize(Receiver* r, const AckRequestFields& f) {
    int64_t handed = rxHandedBytes(&r->stream, f.sliceSeq);
    if (handed < 0 || handed == int64_t(f.sliceBytes))
        return false;
    char why[200];
    snprintf(why, sizeof why, "the sender's slice %u has %u bytes, not the %lld written",
             f.sliceSeq, f.sliceBytes, (long long)handed);
    rxFailIncomplete(r, why);
    return true;
}

static void onAckRequest(Receiver* r, const AckRequestFields& f, int64_t now) {
    beginBlocks(r, now);
    if (r->t.answering && r->t.slot >= 0 && bitmapTest(f.readyReceivers, r->t.slot))
        return; // the sender has this receiver's confirmation already
    if (f.sliceBytes == 0)
        return rxOnEndRequest(r, f.sliceSeq, now);
    if (!r->t.answering)
        return;
    int w = rxWindow(&r->stream, f.sliceSeq);
    if (w == RX_AHEAD)
        return rxOnAhead(r, f.sliceSeq);
    r->t.aheadRun = 0;
    r->t.lastInWindowMs = now;
    if (w == RX_IN_WINDOW && r->t.phase == RX_PHASE_RECEIVING)
        return requestInWindow(r, f);
    if (w == RX_BEHIND && handedAnotherSize(r, f))
        return;
    if (rxMayAnswer(r))
        rxSendSliceAck(r, f.sliceSeq); // this receiver's confirmation was lost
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

// Before admission a transfer message either repeats the last transfer's end, or starts a
// transfer this receiver joined but was not told of, or shows one running without it. True when
// the message goes on to be handled as the transfer's.
static bool takeUpBeforeAdmission(Receiver* r, uint16_t op, std::span<const uint8_t> msg,
                                  const sockaddr_in* from) {
    if (op == MSG_ACK_REQUEST && answerPreviousEnd(r, msg, from))
        return false;
    if (getPort(from) != rxControlPort(r))
        return false;
    if (rxAdoptTransfer(r, msg, from))
        return true;
    rxNoteRunningWithout(r, from);
    return false;
}

void rxOnTransferMessage(Receiver* r, uint16_t op, std::span<const uint8_t> msg,
                         const sockaddr_in* from, int64_t now) {
    if (r->t.phase == RX_PHASE_DISCOVER && !takeUpBeforeAdmission(r, op, msg, from))
        return;
    bool fromSender = sameAddr(from, &r->t.sender) && getPort(from) == rxControlPort(r);
    if (!fromSender) {
        r->t.ignored++;
        return;
    }
    r->t.lastHeardMs = now;
    r->t.helloSeenMs = -1;
    if (r->t.phase == RX_PHASE_DONE || rxAfterAcceptedEnd(r, msg))
        return;
    AckRequestFields f{};
    if (op == MSG_DATA || op == MSG_FEC) {
        if (r->t.phase > RX_PHASE_RECEIVING)
            return;
        return op == MSG_DATA ? onData(r, msg, now) : onFec(r, msg, now);
    }
    if (!readAckRequest(msg, &f))
        r->t.ignored++;
    else
        onAckRequest(r, f, now);
}
