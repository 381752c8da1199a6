// Reception: data and FEC blocks into the slices in assembly, answers to acknowledgement
// requests, complete slices to the writer in order, and the end of the stream.
#include <stdio.h>
#include <string.h>

#include "receiver/receiver_internal.h"

// Blocks of slices beyond the two in assembly, and the time without any block or request for
// those two, before the receiver concludes that the sender went on without it.
constexpr int AHEAD_LIMIT = 32;
constexpr int AHEAD_PROOF_MS = 3000;
constexpr int LINGER_CAP_MS = 10000;

bool rxMayAnswer(Receiver* r) {
    return r->answering && (!r->hooks.mayAnswer || r->hooks.mayAnswer(r->hooks.ctx));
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

static void sliceLost(Receiver* r) {
    RxSlice* sl = &r->stream.slots[r->stream.nextSeq & 1];
    bool known = sl->byteCount >= 0 && sl->sliceSeq == r->stream.nextSeq;
    r->lostSlice = r->stream.nextSeq;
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
    rxFailIncomplete(r, why);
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
// Hands the slice to the writer (or the hooks alone without output) and confirms it when the
// sender asked. Returns the delivered hook's wish to leave.
static bool deliverSlice(Receiver* r, RxSlice* sl, size_t len) {
    if (r->damageAt >= 0 && uint64_t(r->damageAt) >= r->delivered &&
        uint64_t(r->damageAt) < r->delivered + len)
        sl->data[uint64_t(r->damageAt) - r->delivered] ^= 0x01;
    r->delivered += len;
    bool leave = r->hooks.delivered && r->hooks.delivered(r->hooks.ctx, sl->data, len);
    // The slice goes to the writer as it is; its slot takes a free buffer instead.
    if (r->writer.queue.threadStarted)
        sl->data = writerExchange(&r->writer, sl->data, len);
    uint32_t sliceSeq = sl->sliceSeq;
    bool requested = sl->requested;
    rxAdvance(&r->stream);
    if (requested && rxMayAnswer(r))
        sendSliceAck(r, sliceSeq);
    return leave;
}

void rxDeliverReady(Receiver* r) {
    while (r->phase != RX_PHASE_DONE) {
        RxSlice* sl = rxReadySlice(&r->stream);
        if (!sl)
            break;
        size_t len = size_t(sl->byteCount);
        if (r->writer.queue.threadStarted && !writerHasRoom(&r->writer, len)) {
            r->waitingForRoom = true;
            return;
        }
        r->waitingForRoom = false;
        if (deliverSlice(r, sl, len)) {
            receiverLeave(r);
            r->status = RX_EXIT_INCOMPLETE;
            r->phase = RX_PHASE_DONE;
            return;
        }
    }
    r->waitingForRoom = false;
    checkEnd(r);
}

// Keyed mode: the copy against the SHA-256 the sender sent with the end. False after the failure.
static bool matchesSenderDigest(Receiver* r) {
    if (!r->senderDigestKnown || !r->writer.output.hashing || !r->writer.queue.threadStarted)
        return true;
    if (memcmp(r->writer.output.digest, r->senderDigest, 32) == 0) {
        r->verified = true;
        return true;
    }
    char got[65], want[65];
    formatSha256(r->writer.output.digest, got);
    formatSha256(r->senderDigest, want);
    rxFail(r, RX_EXIT_CHECKSUM,
           "the stream's SHA-256 is %s, not the sender's %s: the copy is damaged", got, want);
    return false;
}

// Keyed mode: the stream is exactly as long as the sender announced. A shorter one is not the
// sender's whole stream even when its digest matches: the digest is of what was sent. 0 is no
// announced length.
static bool matchesAnnouncedLength(Receiver* r) {
    if (!r->seal || r->streamLength == 0 || r->delivered == r->streamLength)
        return true;
    rxFail(r, RX_EXIT_INCOMPLETE, "the stream is %llu bytes, the sender announced %llu",
           (unsigned long long)r->delivered, (unsigned long long)r->streamLength);
    return false;
}

// Without a key one datagram from the sender's address (a request about slice 0 with no bytes)
// ends a stream before any data, and anyone on the LAN can send it: an empty stream is taken only
// when --size 0 says that one is expected, or by a loop that leaves its last copy as it is.
static bool acceptsEmptyStream(Receiver* r) {
    if (r->seal || r->delivered != 0 || r->cfg.emptyExpected || r->writer.output.keepWhenEmpty)
        return true;
    rxFail(r, RX_EXIT_INCOMPLETE,
           "the stream ended before any data, and an empty stream cannot be told from a forged "
           "end: give --size 0 when an empty stream is expected");
    return false;
}

void rxOnFlushed(Receiver* r, int64_t now) {
    if (r->writer.queue.state.load(std::memory_order_acquire) == RX_WRITER_FAILED)
        return rxFailOutput(r);
    if (!matchesAnnouncedLength(r) || !acceptsEmptyStream(r) || !matchesSenderDigest(r))
        return;
    if (r->cfg.sha256Mode == RX_SHA_CHECK &&
        memcmp(r->writer.output.digest, r->cfg.sha256Expected, 32) != 0) {
        char got[65], want[65];
        formatSha256(r->writer.output.digest, got);
        formatSha256(r->cfg.sha256Expected, want);
        return rxFail(r, RX_EXIT_CHECKSUM,
                      "the stream's SHA-256 is %s, not the %s given: the copy is damaged", got,
                      want);
    }
    if (writerPublish(&r->writer) < 0)
        return rxFailOutput(r);
    r->status = RX_EXIT_OK;
    if (!r->answering) {
        r->phase = RX_PHASE_DONE;
        return;
    }
    if (rxMayAnswer(r))
        sendSliceAck(r, uint32_t(r->stream.endSeq));
    r->phase = RX_PHASE_LINGER;
    r->lingerUntilMs = now + r->cfg.lingerMs;
}

static void startFlush(Receiver* r) {
    r->phase = RX_PHASE_FLUSHING;
    r->endMs = rxNowMs();
    writerFinish(&r->writer);
    if (!r->writer.queue.threadStarted)
        rxOnFlushed(r, r->endMs);
}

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
    // The end slice has no blocks: blocks of it show that either they or the end are not the
    // sender's, and the copy cannot be trusted either way.
    if (rxHoldsBlocks(&r->stream, seq)) {
        char why[160];
        snprintf(why, sizeof why, "the end of the stream came for slice %u, which holds blocks",
                 seq);
        return rxFailIncomplete(r, why);
    }
    r->stream.endSeq = seq;
    RxSlice* sl = &r->stream.slots[seq & 1];
    if (sl->byteCount >= 0 && sl->sliceSeq == seq)
        sl->byteCount = -1; // a size asked about for the end slice, which has none
    rxDeliverReady(r);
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
        rxDeliverReady(r);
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
    if (result == RX_END_MARK && !r->async) {
        r->ignored++; // only a sender without return channel ends the stream with FEC blocks
        return;
    }
    if (result == RX_END_MARK)
        return markEnd(r, h.sliceSeq);
    afterStore(r, result, h.sliceSeq, now);
}

// A request about the empty end slice: the end itself, or a repeat once it is confirmed (this
// receiver's confirmation was lost; it keeps lingering while repeats come).
static void onEndRequest(Receiver* r, uint32_t seq, int64_t now) {
    if (r->phase == RX_PHASE_RECEIVING)
        return markEnd(r, seq);
    if (r->phase != RX_PHASE_LINGER || int64_t(seq) != r->stream.endSeq)
        return;
    if (rxMayAnswer(r))
        sendSliceAck(r, seq);
    r->lingerUntilMs = now + r->cfg.lingerMs;
    if (r->lingerUntilMs > r->endMs + LINGER_CAP_MS)
        r->lingerUntilMs = r->endMs + LINGER_CAP_MS;
}

// A request for a slice in the window while blocks come: confirmed once complete and in the
// write buffer, else answered with the blocks that are here.
static void requestInWindow(Receiver* r, const AckRequestFields& f) {
    RxSlice* sl = rxSliceFor(&r->stream, f.sliceSeq, f.sliceBytes, false);
    if (!sl) {
        r->ignored++;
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
    if (r->answering && r->slot >= 0 && bitmapTest(f.readyReceivers, r->slot))
        return; // the sender has this receiver's confirmation already
    if (f.sliceBytes == 0)
        return onEndRequest(r, f.sliceSeq, now);
    if (!r->answering)
        return;
    int w = rxWindow(&r->stream, f.sliceSeq);
    if (w == RX_AHEAD)
        return onAhead(r, f.sliceSeq);
    r->aheadRun = 0;
    r->lastInWindowMs = now;
    if (w == RX_IN_WINDOW && r->phase == RX_PHASE_RECEIVING)
        return requestInWindow(r, f);
    if (w == RX_BEHIND && handedAnotherSize(r, f))
        return;
    if (rxMayAnswer(r))
        sendSliceAck(r, f.sliceSeq); // this receiver's confirmation was lost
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

// Once the end is accepted, nothing with bytes comes for the end slice or the one after it (the
// window the sender would be in, had the end been false): such a datagram proves the end false,
// and the copy short. Slices further on prove nothing. True when the transfer failed.
static bool afterAcceptedEnd(Receiver* r, std::span<const uint8_t> msg) {
    if (r->phase != RX_PHASE_FLUSHING && r->phase != RX_PHASE_LINGER)
        return false;
    uint32_t seq = 0, bytes = 0;
    if (!rxReadSliceClaim(msg, &seq, &bytes) || bytes == 0 || seq - uint32_t(r->stream.endSeq) > 1)
        return false;
    char why[200];
    snprintf(why, sizeof why, "slice %u of %u bytes came after the end of the stream at slice %lld",
             seq, bytes, (long long)r->stream.endSeq);
    rxFailIncomplete(r, why);
    return true;
}

void rxOnTransferMessage(Receiver* r, uint16_t op, std::span<const uint8_t> msg,
                         const sockaddr_in* from, int64_t now) {
    if (r->phase == RX_PHASE_DISCOVER && !takeUpBeforeAdmission(r, op, msg, from))
        return;
    bool fromSender = sameAddr(from, &r->sender) && getPort(from) == rxControlPort(r);
    if (!fromSender) {
        r->ignored++;
        return;
    }
    r->lastHeardMs = now;
    r->helloSeenMs = -1;
    if (r->phase == RX_PHASE_DONE || afterAcceptedEnd(r, msg))
        return;
    AckRequestFields f{};
    if (op == MSG_DATA || op == MSG_FEC) {
        if (r->phase > RX_PHASE_RECEIVING)
            return;
        return op == MSG_DATA ? onData(r, msg, now) : onFec(r, msg, now);
    }
    if (!readAckRequest(msg, &f))
        r->ignored++;
    else
        onAckRequest(r, f, now);
}
