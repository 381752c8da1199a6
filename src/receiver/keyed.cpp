// Keyed mode on the receiving side: every datagram is opened in place before it is handled, and
// what does not open is counted, never answered. A receiver without a key says once that a
// sender on this LAN uses one.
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
    if (sealReceiverOpen(r->seal, msg, mayFollow(r, now), &opened) != SEAL_OPENED) {
        noteUnopened(r, unopenedBefore, from);
        return false;
    }
    *plain = opened;
    return true;
}
