// The end of the stream, in the order it happens:
//  1. the end mark: a request about the empty end slice (or, from a sender without return
//     channel, FEC blocks of it) sets the end (rxMarkEnd);
//  2. once every slice before it went to the writer, the flush starts: the writer drains the
//     queue, ends the filter, flushes to stable storage and completes the digest (rxCheckEnd,
//     startFlush);
//  3. the timer loop waits for the writer, within --timeout, and for the digest a keyed sender
//     without return channel may still send (rxFlushTick);
//  4. the copy is checked (length, empty stream, the sender's digest, --sha256) and published
//     under its name (rxOnFlushed);
//  5. the last acknowledgement confirms the end slice, and the receiver lingers, confirming it
//     again while the sender asks (rxOnEndRequest), until the linger's deadline (rxLingerTick);
//     a datagram that proves the end false fails the transfer meanwhile (rxAfterAcceptedEnd).
#include <stdio.h>
#include <string.h>

#include "receiver/session.h"

constexpr int LINGER_CAP_MS = 10000;

void rxMarkEnd(Receiver* r, uint32_t seq) {
    if (r->stream.endSeq >= 0 || rxWindow(&r->stream, seq) == RX_BEHIND)
        return;
    if (r->t.answering && rxWindow(&r->stream, seq) != RX_IN_WINDOW)
        return rxOnAhead(r, seq);
    // The sender asks about the end only once every receiver confirmed the slice before it,
    // and this one confirms a slice only once it is in the write buffer.
    if (r->t.answering && seq != r->stream.nextSeq) {
        r->t.ignored++;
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

static void startFlush(Receiver* r) {
    r->t.phase = RX_PHASE_FLUSHING;
    r->t.endMs = monotonicMilliseconds();
    rxQueueFinish(&r->writer);
    if (!r->writer.queue.threadStarted)
        rxOnFlushed(r, r->t.endMs);
}

void rxCheckEnd(Receiver* r) {
    if (r->t.phase != RX_PHASE_RECEIVING && r->t.phase != RX_PHASE_JOINED)
        return;
    int64_t end = r->stream.endSeq;
    if (end < 0)
        return;
    if (int64_t(r->stream.nextSeq) == end)
        return startFlush(r);
    // Without a return channel nothing more comes for a slice before the end once it is here.
    if (!r->t.answering && !r->t.waitingForRoom)
        rxSliceLost(r);
}

// --timeout bounds the wait after the stream's end too: an output or a filter that does not take
// the rest of the stream in time fails the transfer, and the sender is let go.
static void flushTimer(Receiver* r, int64_t now) {
    int limit = r->cfg.timeoutSec;
    if (limit <= 0 || now - r->t.endMs < int64_t(limit) * 1000)
        return;
    uint64_t left = r->writer.queue.bytesQueued.load() - r->writer.queue.bytesWritten.load();
    rxFail(
        r, RX_EXIT_OUTPUT,
        "%s did not take the stream's end within %d s (%llu bytes not written, or not flushed, or the filter did not exit); leaving the transfer",
        r->writer.output.outputName, limit, (unsigned long long)left);
}

// A keyed sender sends its digest with every end-of-stream request. Only without a return
// channel can the end come first, marked by FEC blocks just before the request: past this wait
// the copy is complete but unchecked.
constexpr int DIGEST_WAIT_MS = 2000;

static bool digestSettled(const Receiver* r, int64_t now) {
    return !r->seal || !r->t.async || r->t.senderDigestKnown || now - r->t.endMs >= DIGEST_WAIT_MS;
}

// While the writer drains and flushes: its time limit, then the digest a keyed sender may still
// send, then the checks. `state` is the writer's, read once by the caller, which has failed the
// transfer already when the writer failed.
void rxFlushTick(Receiver* r, int64_t now, int state) {
    // A finished output has kept its time limit, also while the digest may still come.
    if (state != RX_WRITER_DONE)
        flushTimer(r, now);
    else if (digestSettled(r, now))
        rxOnFlushed(r, now);
}

// A copy whose digest differs from the one it is checked against stays where it was written, as
// NAME.part: only the digest may be wrong (a typo in --sha256), and the stream cost the whole
// lab its time. The copy under NAME is never replaced. --remove-mismatched removes it instead.
// Says where the copy is, after "; ".
static void keepMismatched(Receiver* r, char* where, size_t size) {
    RxOutput* o = &r->writer.output;
    if (o->partPending && r->cfg.removeMismatched)
        snprintf(where, size, "; the copy was removed (--remove-mismatched)");
    else if (o->partPending)
        snprintf(where, size, "; the copy is kept as %s", o->partName);
    else if (o->isDevice)
        snprintf(where, size, "; %s holds the stream as it arrived", o->outputName);
    else
        where[0] = '\0';
    o->keepMismatched = o->partPending && !r->cfg.removeMismatched;
    o->removeMismatched = o->partPending && r->cfg.removeMismatched;
}

// Keyed mode: the copy against the SHA-256 the sender sent with the end. False after the failure.
static bool matchesSenderDigest(Receiver* r) {
    if (!r->t.senderDigestKnown || !r->writer.output.hashing || !r->writer.queue.threadStarted)
        return true;
    if (memcmp(r->writer.output.digest, r->t.senderDigest, 32) == 0) {
        r->t.verified = true;
        return true;
    }
    char got[65], want[65], where[4200];
    formatHex32(r->writer.output.digest, got);
    formatHex32(r->t.senderDigest, want);
    keepMismatched(r, where, sizeof where);
    rxFail(r, RX_EXIT_CHECKSUM,
           "the stream's SHA-256 is %s but the sender sent %s with its end: the copy differs from "
           "what the sender sent%s",
           got, want, where);
    return false;
}

// --sha256=HEX: the digest was given by the operator, so either may be wrong; the sender of a
// keyed session is told (its copy rejected), then left.
static bool matchesGivenDigest(Receiver* r) {
    if (r->cfg.sha256Mode != RX_SHA_CHECK ||
        memcmp(r->writer.output.digest, r->cfg.sha256Expected, 32) == 0)
        return true;
    char got[65], want[65], where[4200];
    formatHex32(r->writer.output.digest, got);
    formatHex32(r->cfg.sha256Expected, want);
    keepMismatched(r, where, sizeof where);
    if (r->t.answering)
        rxDeclineFollowed(r, SEAL_DECLINE_DIGEST, 0, 0);
    rxFail(r, RX_EXIT_CHECKSUM,
           "the stream's SHA-256 is %s but --sha256 gave %s: the stream and the digest given "
           "differ%s",
           got, want, where);
    return false;
}

// Keyed mode: the stream is exactly as long as the sender announced. A shorter one is not the
// sender's whole stream even when its digest matches: the digest is of what was sent. 0 is no
// announced length.
static bool matchesAnnouncedLength(Receiver* r) {
    if (!r->seal || r->t.streamLength == 0 || r->t.delivered == r->t.streamLength)
        return true;
    rxFail(r, RX_EXIT_INCOMPLETE, "the stream is %llu bytes, the sender announced %llu",
           (unsigned long long)r->t.delivered, (unsigned long long)r->t.streamLength);
    return false;
}

// Without a key one datagram from the sender's address (a request about slice 0 with no bytes)
// ends a stream before any data, and anyone on the LAN can send it: an empty stream is taken only
// when --size 0 says that one is expected, or by a loop that leaves its last copy as it is.
static bool acceptsEmptyStream(Receiver* r) {
    if (r->seal || r->t.delivered != 0 || r->cfg.emptyExpected || r->writer.output.keepWhenEmpty)
        return true;
    rxFail(r, RX_EXIT_INCOMPLETE,
           "the stream ended before any data, and an empty stream cannot be told from a forged "
           "end: give --size 0 when an empty stream is expected");
    return false;
}

void rxOnFlushed(Receiver* r, int64_t now) {
    if (r->writer.queue.state.load(std::memory_order_acquire) == RX_WRITER_FAILED)
        return rxFailOutput(r);
    if (!matchesAnnouncedLength(r) || !acceptsEmptyStream(r) || !matchesSenderDigest(r) ||
        !matchesGivenDigest(r))
        return;
    if (rxQueuePublish(&r->writer) < 0)
        return rxFailOutput(r);
    r->t.status = RX_EXIT_OK;
    if (!r->t.answering) {
        r->t.phase = RX_PHASE_DONE;
        return;
    }
    if (rxMayAnswer(r))
        rxSendSliceAck(r, uint32_t(r->stream.endSeq));
    r->t.phase = RX_PHASE_LINGER;
    r->t.lingerUntilMs = now + r->cfg.lingerMs;
}

// A request about the empty end slice: the end itself, or a repeat once it is confirmed (this
// receiver's confirmation was lost; it keeps lingering while repeats come).
void rxOnEndRequest(Receiver* r, uint32_t seq, int64_t now) {
    if (r->t.phase == RX_PHASE_RECEIVING)
        return rxMarkEnd(r, seq);
    if (r->t.phase != RX_PHASE_LINGER || int64_t(seq) != r->stream.endSeq)
        return;
    if (rxMayAnswer(r))
        rxSendSliceAck(r, seq);
    r->t.lingerUntilMs = now + r->cfg.lingerMs;
    if (r->t.lingerUntilMs > r->t.endMs + LINGER_CAP_MS)
        r->t.lingerUntilMs = r->t.endMs + LINGER_CAP_MS;
}

void rxLingerTick(Receiver* r, int64_t now) {
    if (now >= r->t.lingerUntilMs)
        r->t.phase = RX_PHASE_DONE;
}

// Once the end is accepted, nothing with bytes comes for the end slice or the one after it (the
// window the sender would be in, had the end been false): such a datagram proves the end false,
// and the copy short. Slices further on prove nothing. True when the transfer failed.
bool rxAfterAcceptedEnd(Receiver* r, std::span<const uint8_t> msg) {
    if (r->t.phase != RX_PHASE_FLUSHING && r->t.phase != RX_PHASE_LINGER)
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
