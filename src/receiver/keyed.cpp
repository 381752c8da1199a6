// Keyed mode on the receiving side: every datagram is opened in place before it is handled, and
// what does not open is counted, never answered. A receiver without a key says once that a
// sender on this LAN uses one.
#include <string.h>

#include "receiver/receiver_internal.h"

// Once joined, an announcement of another session is followed only after the joined sender has
// been silent this long (a sender that started a new admission answers joins with it), so that a
// replayed announcement cannot pull a receiver away from a live sender.
constexpr int64_t FOLLOW_AFTER_SILENCE_MS = 3000;

static bool mayFollow(const Receiver* r, int64_t now) {
    if (r->phase == RX_PHASE_DISCOVER)
        return true;
    return r->phase == RX_PHASE_JOINED && now - r->lastHeardMs > FOLLOW_AFTER_SILENCE_MS;
}

// A sender whose datagrams look sealed but never open uses another key (or none): say it once.
static void noteUnopened(Receiver* r, uint64_t unopenedBefore, const sockaddr_in* from) {
    if (r->wrongKeyNoticeGiven || r->seal->counts.unopened.load() == unopenedBefore)
        return;
    r->wrongKeyNoticeGiven = true;
    char a[ADDRESS_TEXT_SIZE];
    rxNote(r, false,
           "datagrams from %s do not open under this key: that sender uses another key (give "
           "this receiver the sender's key file with --key)",
           formatAddr(from, a));
}

void rxOnAbort(Receiver* r, uint8_t reason) {
    if (r->phase != RX_PHASE_JOINED && r->phase != RX_PHASE_RECEIVING)
        return;
    // A loop waiting for its next transfer lost nothing: the last copy's status stands, and the
    // loop waits for the sender's next start.
    if (r->transferNo > 1 && r->firstBlockMs < 0 && r->phase == RX_PHASE_JOINED) {
        rxNote(r, false, "the sender stopped before the next transfer began: %s",
               sealAbortText(reason));
        r->stoppedWaiting = true;
        r->admitted = false; // nothing to leave: the sender is gone
        r->phase = RX_PHASE_DONE;
        return;
    }
    // The sender is gone and will not confirm a leave: one goes, for a socket that still reads,
    // and nothing is repeated.
    if (r->admitted && !r->cfg.passive)
        rxSendOpcode(r, MSG_LEAVE, &r->sender);
    r->admitted = r->answering = false;
    rxFail(r, RX_EXIT_INCOMPLETE,
           "the sender stopped: %s; the stream is incomplete (%llu bytes received)",
           sealAbortText(reason), (unsigned long long)r->delivered);
}

// What a keyed-only kind adds to its message. Opened under the session's key of the sender, so
// it is the followed sender's word. False when nothing is left to handle (an abort).
static bool takeExtra(Receiver* r, const SealExtra* extra) {
    switch (extra->kind) {
    case SEAL_KIND_ANNOUNCE:
        r->streamLength = extra->streamLength;
        return true;
    case SEAL_KIND_END:
        memcpy(r->senderDigest, extra->digest, sizeof r->senderDigest);
        r->senderDigestKnown = true;
        return true;
    case SEAL_KIND_ABORT:
        rxOnAbort(r, extra->abortReason);
        return false;
    default:
        return true;
    }
}

bool rxOpenDatagram(Receiver* r, std::span<uint8_t> msg, const sockaddr_in* from, int64_t now,
                    std::span<const uint8_t>* plain) {
    if (!r->seal) {
        *plain = msg;
        if (!sealLooksSealed(msg))
            return true;
        if (!r->keyNoticeGiven) {
            r->keyNoticeGiven = true;
            char a[ADDRESS_TEXT_SIZE];
            rxNote(r, false,
                   "the sender %s uses a key: give this receiver the same key file with --key",
                   formatAddr(from, a));
        }
        r->ignored++;
        return false;
    }
    uint64_t unopenedBefore = r->seal->counts.unopened.load();
    std::span<uint8_t> opened;
    SealExtra extra;
    if (sealReceiverOpen(r->seal, msg, mayFollow(r, now), &opened, &extra) != SEAL_OPENED) {
        noteUnopened(r, unopenedBefore, from);
        return false;
    }
    rxHeard(r, from, now); // before an abort is handled: the sender spoke just now
    *plain = opened;
    return takeExtra(r, &extra);
}
