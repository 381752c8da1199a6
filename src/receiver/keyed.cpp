// Keyed mode on the receiving side: every datagram is opened in place before it is handled, and
// what does not open is counted, never answered. A session is taken only from a join reply that
// echoes this receiver's challenge, or, by a receiver that never sends, from an announcement whose
// clock agrees with this machine's. A receiver without a key says once that a sender on this LAN
// uses one.
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "receiver/session.h"

// Once joined, another session is looked for only after the joined sender has been silent this
// long (a sender that started a new admission answers joins with it), so that a replayed
// announcement cannot pull a receiver away from a live sender.
constexpr int64_t FOLLOW_AFTER_SILENCE_MS = 3000;
constexpr int NOTE_EVERY_MS = 10000;

bool rxKeyedSearching(const Receiver* r, int64_t now) {
    if (r->t.phase == RX_PHASE_DISCOVER)
        return true;
    return r->t.phase == RX_PHASE_JOINED && now - r->t.lastHeardMs > FOLLOW_AFTER_SILENCE_MS;
}

static bool openedFrom(const Receiver* r, uint32_t address) {
    for (int i = 0; i < r->openedFromCount; i++)
        if (r->openedFrom[i] == address)
            return true;
    return false;
}

static void noteOpened(Receiver* r, uint32_t address) {
    if (!openedFrom(r, address) && r->openedFromCount < int(sizeof r->openedFrom / 4))
        r->openedFrom[r->openedFromCount++] = address;
}

// One forged envelope proves nothing about the sender: say what is known, now and then, and
// guess at another key only where nothing authentic ever came from.
static void noteUnopened(Receiver* r, uint64_t unopenedBefore, const sockaddr_in* from) {
    uint64_t unopened = r->seal->counts.unopened.load();
    if (unopened == unopenedBefore ||
        !rateLimitTake(&r->unopenedLine, monotonicMilliseconds(), NOTE_EVERY_MS))
        return;
    char a[ADDRESS_TEXT_SIZE];
    rxNote(r, false, "datagrams from %s did not open under this key (%llu so far)%s",
           formatAddr(from, a), (unsigned long long)unopened,
           openedFrom(r, from->sin_addr.s_addr)
               ? ""
               : ": if that is the sender, it uses another key (give this receiver the sender's "
                 "key file with --key)");
}

static int64_t wallClockMs(const Receiver* r) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + r->clockShiftMs;
}

// A receiver that never sends cannot challenge the sender: an announcement is as fresh as the
// clock sealed into it says.
static bool clockAgrees(Receiver* r, uint64_t senderMs, const sockaddr_in* from) {
    int64_t apart = wallClockMs(r) - int64_t(senderMs);
    if (apart < 0)
        apart = -apart;
    if (apart <= int64_t(r->cfg.maxClockSkewSec) * 1000)
        return true;
    if (rateLimitTake(&r->skewLine, monotonicMilliseconds(), NOTE_EVERY_MS)) {
        char a[ADDRESS_TEXT_SIZE];
        rxNote(r, false,
               "the announcement from %s is %lld s away from this machine's clock (more than "
               "--max-clock-skew %d): ignored; synchronise the clocks or raise --max-clock-skew",
               formatAddr(from, a), (long long)(apart / 1000), r->cfg.maxClockSkewSec);
    }
    return false;
}

static uint64_t knownLength(uint64_t announced) {
    return announced == SEAL_LENGTH_UNKNOWN ? 0 : announced;
}

// An authentic announcement of a session not followed. A receiver that joins passes it on
// (it chooses the sender and joins the session, whose reply alone commits it); one that never
// sends takes the session when the clocks agree. False when it goes no further.
static bool takeCandidate(Receiver* r, std::span<const uint8_t> hello, const SealExtra* extra,
                          const sockaddr_in* from) {
    HelloFields h{};
    if (!readHello(hello, &h))
        return false;
    bool oneWay = r->cfg.passive || (h.capabilities & CAP_ASYNC_MODE);
    if (!oneWay)
        return true;
    if (r->cfg.senderGiven && !sameAddr(from, &r->cfg.sender))
        return false;
    if (!clockAgrees(r, extra->clockMs, from) || !sealReceiverCommit(r->seal, extra->session))
        return false;
    r->t.streamLength = knownLength(extra->streamLength);
    return true;
}

void rxJoinCandidates(Receiver* r) {
    uint64_t sessions[SEAL_CANDIDATES];
    uint32_t addresses[SEAL_CANDIDATES];
    int n = sealReceiverCandidates(r->seal, sessions, addresses);
    std::array<uint8_t, JOIN_SIZE> join;
    writeJoin(join, JoinFields{r->cfg.capabilities, uint32_t(r->cfg.receiveBuffer)});
    for (int i = 0; i < n; i++) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = addresses[i];
        to.sin_port = htons(rxControlPort(r));
        if ((r->cfg.senderGiven && !sameAddr(&to, &r->cfg.sender)) ||
            (r->t.senderKnown && !sameAddr(&to, &r->t.sender)))
            continue;
        if (r->cfg.joinTargetGiven)
            to.sin_addr = r->cfg.joinTarget.sin_addr;
        uint8_t out[JOIN_SIZE + SEAL_CHALLENGE_BYTES + SEAL_OVERHEAD];
        ssize_t len = sealReceiverSealJoin(r->seal, sessions[i], join.data(), join.size(), out);
        if (len > 0)
            (void)rxSendRaw(r, out, size_t(len), &to);
        r->t.joinsSent = true;
    }
}

// A lost decline costs only the sender's line about this receiver (its leave follows anyway):
// a few copies, milliseconds apart, and no more.
constexpr int DECLINE_COPIES = 3;
constexpr useconds_t DECLINE_APART_US = 3000;

void rxSendDecline(Receiver* r, uint64_t session, const sockaddr_in* to, uint8_t reason, uint64_t a,
                   uint64_t b) {
    if (!r->seal || r->cfg.passive || r->cfg.joinMode != RX_JOIN_AUTO)
        return;
    uint8_t out[OPCODE_ONLY_SIZE + SEAL_DECLINE_BYTES + SEAL_OVERHEAD];
    sockaddr_in dest = *to;
    dest.sin_port = htons(rxControlPort(r));
    for (int i = 0; i < DECLINE_COPIES; i++) {
        if (i > 0)
            usleep(DECLINE_APART_US);
        // Sealed afresh each time: every copy takes a counter of its own, so the sender's replay
        // window takes whichever arrives first.
        ssize_t len = sealReceiverSealDecline(r->seal, session, reason, a, b, out);
        if (len < 0)
            return;
        (void)rxSendRaw(r, out, size_t(len), &dest);
    }
}

void rxDeclineFollowed(Receiver* r, uint8_t reason, uint64_t a, uint64_t b) {
    if (r->seal && r->seal->haveSession && r->t.senderKnown)
        rxSendDecline(r, r->seal->session, &r->t.sender, reason, a, b);
}

void rxOnAbort(Receiver* r, uint8_t reason) {
    if (r->t.phase != RX_PHASE_JOINED && r->t.phase != RX_PHASE_RECEIVING)
        return;
    // A loop waiting for its next transfer lost nothing: the last copy's status stands, and the
    // loop waits for the sender's next start.
    if (r->t.transferNo > 1 && r->t.firstBlockMs < 0 && r->t.phase == RX_PHASE_JOINED) {
        rxNote(r, false, "the sender stopped before the next transfer began: %s",
               sealAbortText(reason));
        r->t.stoppedWaiting = true;
        r->t.admitted = false; // nothing to leave: the sender is gone
        r->t.phase = RX_PHASE_DONE;
        return;
    }
    // The sender is gone and will not confirm a leave: one goes, for a socket that still reads,
    // and nothing is repeated.
    if (r->t.admitted && !r->cfg.passive)
        rxSendOpcode(r, MSG_LEAVE, &r->t.sender);
    r->t.admitted = r->t.answering = false;
    rxFail(r, RX_EXIT_INCOMPLETE,
           "the sender stopped: %s; the stream is incomplete (%llu bytes received)",
           sealAbortText(reason), (unsigned long long)r->t.delivered);
}

// What a keyed-only kind adds to its message. Opened under the session's key of the sender, so
// it is the followed sender's word. False when nothing is left to handle (an abort).
static bool takeExtra(Receiver* r, const SealExtra* extra) {
    switch (extra->kind) {
    case SEAL_KIND_ANNOUNCE:
        // Before a transfer only the reply that commits a session gives its length.
        if (r->t.phase != RX_PHASE_DISCOVER)
            r->t.streamLength = knownLength(extra->streamLength);
        return true;
    case SEAL_KIND_REPLY:
        if (extra->committed) {
            r->t.streamLength = knownLength(extra->streamLength);
            // A new session's admission: its slot is the one this reply names.
            if (r->t.phase == RX_PHASE_JOINED)
                r->t.slot = -1;
        }
        return true;
    case SEAL_KIND_END:
        memcpy(r->t.senderDigest, extra->digest, sizeof r->t.senderDigest);
        r->t.senderDigestKnown = true;
        return true;
    case SEAL_KIND_ABORT:
        rxOnAbort(r, extra->abortReason);
        return false;
    default:
        return true;
    }
}

// A plain announcement or join reply from a sender's port: a sender there runs without a key, and
// never answers this receiver's sealed joins. Said once; the datagram is dropped as before.
static void notePlainSender(Receiver* r, std::span<const uint8_t> msg, const sockaddr_in* from) {
    if (r->keyNoticeGiven || sealLooksSealed(msg) || getPort(from) != rxControlPort(r) ||
        (!isAnnouncement(msg) && readOpcode(msg) != MSG_JOIN_REPLY) ||
        (r->cfg.senderGiven && !sameAddr(from, &r->cfg.sender)))
        return;
    r->keyNoticeGiven = true;
    char a[ADDRESS_TEXT_SIZE];
    rxNote(r, false, "the sender %s answers without a key: give it --key too", formatAddr(from, a));
}

// What an open gave (result of sealReceiverOpen or sealReceiverTakeOpened): the lines about
// what did not open, the sender heard, what a keyed kind adds.
static bool afterOpen(Receiver* r, int result, uint64_t unopenedBefore, const sockaddr_in* from,
                      int64_t now, std::span<uint8_t> opened, const SealExtra* extra,
                      std::span<const uint8_t>* plain) {
    if (result == SEAL_DROPPED) {
        noteUnopened(r, unopenedBefore, from);
        return false;
    }
    noteOpened(r, from->sin_addr.s_addr);
    // Only the followed session's word is the sender speaking: an authentic announcement of
    // another session may be a recording. Before an abort is handled: the sender spoke just now.
    if (result == SEAL_OPENED)
        rxHeard(r, from, now);
    *plain = opened;
    if (result == SEAL_CANDIDATE)
        return takeCandidate(r, opened, extra, from);
    return takeExtra(r, extra);
}

bool rxTakeOpened(Receiver* r, const RxOpenJob* job, const sockaddr_in* from, int64_t now,
                  std::span<const uint8_t>* plain) {
    uint64_t unopenedBefore = r->seal->counts.unopened.load();
    std::span<uint8_t> opened;
    SealExtra extra;
    int result = sealReceiverTakeOpened(r->seal, std::span<uint8_t>(job->at, job->len),
                                        job->opened, &opened, &extra);
    return afterOpen(r, result, unopenedBefore, from, now, opened, &extra, plain);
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
        r->t.ignored++;
        return false;
    }
    notePlainSender(r, msg, from);
    uint64_t unopenedBefore = r->seal->counts.unopened.load();
    std::span<uint8_t> opened;
    SealExtra extra;
    int result = sealReceiverOpen(r->seal, msg, rxKeyedSearching(r, now), &opened, &extra,
                                  from->sin_addr.s_addr);
    return afterOpen(r, result, unopenedBefore, from, now, opened, &extra, plain);
}
