// The envelope layers of the two programs: which key opens a datagram, whose replay window it
// goes through, which session counts, and what is dropped and counted.
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "protocol/protocol.h"
#include "seal/seal.h"
#include "seal/seal_internal.h"

static void* zeroed(size_t size) {
    void* p = calloc(1, size);
    if (!p)
        abort(); // memory exhaustion ends the process
    return p;
}

// A datagram that is not an envelope of this version, or one that no key of ours made.
static int dropUnsealed(SealCounts* c, std::span<const uint8_t> msg) {
    if (sealLooksSealed(msg))
        c->unopened++;
    else
        c->plain++;
    return SEAL_DROPPED;
}

static std::span<uint8_t> messageOf(std::span<uint8_t> msg, ssize_t len) {
    return msg.subspan(SEAL_HEADER_SIZE, size_t(len));
}

bool isAnnouncement(std::span<const uint8_t> m) {
    uint16_t op = readOpcode(m);
    return m.size() >= 2 && (op == HELLO_WIRE_OPCODE || op == MSG_REHELLO);
}

ssize_t sealSendWithTrailer(SealKey* k, int sock, uint8_t kind, const void* data, size_t len,
                            const void* trailer, size_t trailerLen, const sockaddr_in* to) {
    // The longest message sent this way: an acknowledgement request with the digest after it.
    uint8_t out[ACK_REQUEST_SIZE + SEAL_DIGEST_BYTES + SEAL_OVERHEAD];
    if (len + trailerLen + SEAL_OVERHEAD > sizeof out)
        return -1;
    iovec pieces[2] = {{const_cast<void*>(data), len}, {const_cast<void*>(trailer), trailerLen}};
    size_t n = sealGatheredKind(k, kind, pieces, 2, out);
    if (n == 0)
        return -1;
    ssize_t sent = sendto(sock, out, n, 0, reinterpret_cast<const sockaddr*>(to), sizeof *to);
    return sent < 0 ? sent : ssize_t(len);
}

// ---- Sender ----

SealSender* sealSenderNew(const uint8_t psk[SEAL_KEY_BYTES]) {
    SealSender* s = static_cast<SealSender*>(zeroed(sizeof(SealSender)));
    memcpy(s->psk, psk, SEAL_KEY_BYTES);
    s->peers = static_cast<SealPeer*>(zeroed(sizeof(SealPeer) * SEAL_MAX_PEERS));
    for (int16_t& p : s->slotPeer)
        p = -1;
    for (int16_t& p : s->peerByParty)
        p = -1;
    return s;
}

void sealSenderFree(SealSender* s) {
    if (!s)
        return;
    for (int i = 0; i < SEAL_MAX_PEERS; i++)
        sealKeyFree(&s->peers[i].key);
    sealKeyFree(&s->own);
    sealKeyFree(&s->probe);
    sealKeyFree(&s->abortKey);
    free(s->peers);
    free(s);
}

int sealSenderNewSession(SealSender* s) {
    uint64_t session = 0;
    // Session 0 is what a receiver that has heard no announcement seals under.
    while (session == 0)
        if (sealRandom(&session, sizeof session) < 0)
            return -1;
    for (int i = 0; i < s->peerCount; i++)
        s->peers[i].window = ReplayWindow{};
    s->peerCount = 0;
    for (int16_t& p : s->slotPeer)
        p = -1;
    for (int16_t& p : s->peerByParty)
        p = -1;
    s->counts.unopened = 0;
    s->counts.replayed = 0;
    s->counts.otherSession = 0;
    s->counts.plain = 0;
    if (sealKeyDerive(&s->abortKey, s->psk, session, SEAL_SENDER_PARTY, false) < 0)
        return -1;
    if (s->abortKey.counter < SEAL_ABORT_COUNTER)
        s->abortKey.counter = SEAL_ABORT_COUNTER;
    return sealKeyDerive(&s->own, s->psk, session, SEAL_SENDER_PARTY, false);
}

uint64_t sealSenderSession(const SealSender* s) {
    return s->own.session;
}

constexpr size_t PEER_BUCKETS = sizeof(SealSender::peerByParty) / sizeof(int16_t);
static_assert((PEER_BUCKETS & (PEER_BUCKETS - 1)) == 0 && PEER_BUCKETS >= 2 * SEAL_MAX_PEERS,
              "a power of two with room to spare, so probes stay short and always end");

// Receivers draw their party ids at random, so the top bits of one multiplication spread them.
static size_t partyBucket(uint64_t party) {
    return size_t((party * 0x9e3779b97f4a7c15u) >> 32) & (PEER_BUCKETS - 1);
}

static int findPeer(const SealSender* s, uint64_t party) {
    for (size_t b = partyBucket(party);; b = (b + 1) & (PEER_BUCKETS - 1)) {
        int i = s->peerByParty[b];
        if (i < 0 || s->peers[i].key.party == party)
            return i;
    }
}

// Opens with the probe key of the header's session and party; true when it opened.
static bool openWithProbe(SealSender* s, const SealHeader* h, std::span<uint8_t> msg,
                          ssize_t* len) {
    // The probe may hold that party's key already (the same party named again): no new
    // derivation then.
    bool held = s->probe.ctx && s->probe.opening && s->probe.session == h->session &&
                s->probe.party == h->party;
    if (!held && sealKeyDerive(&s->probe, s->psk, h->session, h->party, true) < 0)
        return false;
    *len = sealOpenRead(&s->probe, h, msg);
    return *len >= 0;
}

// Keeps the probe key that just opened a message of a new party: it becomes that party's key.
static int addPeer(SealSender* s) {
    if (s->peerCount == SEAL_MAX_PEERS)
        return -1;
    SealPeer* p = &s->peers[s->peerCount];
    SealKey spare = p->key;
    p->key = s->probe;
    s->probe = spare;
    p->window = ReplayWindow{};
    size_t b = partyBucket(p->key.party);
    while (s->peerByParty[b] >= 0)
        b = (b + 1) & (PEER_BUCKETS - 1);
    s->peerByParty[b] = int16_t(s->peerCount);
    return s->peerCount++;
}

int sealSenderOpenJoin(SealSender* s, std::span<uint8_t> msg, std::span<uint8_t>* plain,
                       uint64_t* party) {
    SealHeader h;
    if (!sealReadHeader(msg, &h) || h.kind != SEAL_KIND_MESSAGE || h.party == SEAL_SENDER_PARTY)
        return dropUnsealed(&s->counts, msg);
    ssize_t len = -1;
    int i = h.session == s->own.session ? findPeer(s, h.party) : -1;
    bool opened = i >= 0 ? (len = sealOpenRead(&s->peers[i].key, &h, msg)) >= 0
                         : openWithProbe(s, &h, msg, &len);
    if (!opened) {
        s->counts.unopened++;
        return SEAL_DROPPED;
    }
    *plain = messageOf(msg, len);
    if (h.session != s->own.session) {
        s->counts.otherSession++;
        return SEAL_OLD_SESSION;
    }
    if (i >= 0 && !replayFresh(&s->peers[i].window, h.counter)) {
        s->counts.replayed++;
        return SEAL_DROPPED;
    }
    if (i < 0 && (i = addPeer(s)) < 0) {
        s->counts.unopened++;
        return SEAL_DROPPED;
    }
    replayAccept(&s->peers[i].window, h.counter);
    *party = h.party;
    return SEAL_OPENED;
}

void sealSenderBind(SealSender* s, int slot, uint64_t party) {
    if (slot >= 0 && slot < SEAL_MAX_SLOTS)
        s->slotPeer[slot] = int16_t(findPeer(s, party));
}

bool sealSenderSpeaksFor(const SealSender* s, int slot, uint64_t party) {
    if (slot < 0 || slot >= SEAL_MAX_SLOTS || s->slotPeer[slot] < 0)
        return false;
    return s->peers[s->slotPeer[slot]].key.party == party;
}

int sealSenderOpenFrom(SealSender* s, int slot, std::span<uint8_t> msg, std::span<uint8_t>* plain) {
    SealHeader h;
    if (!sealReadHeader(msg, &h) || h.kind != SEAL_KIND_MESSAGE)
        return dropUnsealed(&s->counts, msg);
    int i = slot >= 0 && slot < SEAL_MAX_SLOTS ? s->slotPeer[slot] : -1;
    if (h.session != s->own.session) {
        s->counts.otherSession++;
        return SEAL_DROPPED;
    }
    // Only the party admitted into the slot speaks for it.
    ssize_t len =
        i >= 0 && h.party == s->peers[i].key.party ? sealOpenRead(&s->peers[i].key, &h, msg) : -1;
    if (len < 0) {
        s->counts.unopened++;
        return SEAL_DROPPED;
    }
    if (!replayFresh(&s->peers[i].window, h.counter)) {
        s->counts.replayed++;
        return SEAL_DROPPED;
    }
    replayAccept(&s->peers[i].window, h.counter);
    *plain = messageOf(msg, len);
    return SEAL_OPENED;
}

// ---- Receiver ----

SealReceiver* sealReceiverNew(const uint8_t psk[SEAL_KEY_BYTES]) {
    SealReceiver* s = static_cast<SealReceiver*>(zeroed(sizeof(SealReceiver)));
    memcpy(s->psk, psk, SEAL_KEY_BYTES);
    while (s->party == SEAL_SENDER_PARTY)
        if (sealRandom(&s->party, sizeof s->party) < 0) {
            free(s);
            return nullptr;
        }
    return s;
}

void sealReceiverFree(SealReceiver* s) {
    if (!s)
        return;
    sealKeyFree(&s->sender);
    sealKeyFree(&s->own);
    sealKeyFree(&s->probe);
    free(s);
}

// Takes what a keyed-only kind carries after its plain message off the end. False when the
// message is too short for its kind (only a faulty sender seals one).
static bool splitExtra(uint8_t kind, std::span<uint8_t>* plain, SealExtra* extra) {
    *extra = SealExtra{};
    extra->kind = kind;
    size_t n = plain->size();
    if (kind == SEAL_KIND_ANNOUNCE && n > SEAL_LENGTH_BYTES) {
        extra->streamLength = getBig64(plain->data() + n - SEAL_LENGTH_BYTES);
        *plain = plain->first(n - SEAL_LENGTH_BYTES);
        return true;
    }
    if (kind == SEAL_KIND_END && n > SEAL_DIGEST_BYTES) {
        memcpy(extra->digest, plain->data() + n - SEAL_DIGEST_BYTES, SEAL_DIGEST_BYTES);
        *plain = plain->first(n - SEAL_DIGEST_BYTES);
        return true;
    }
    if (kind == SEAL_KIND_ABORT && n == 1) {
        extra->abortReason = (*plain)[0];
        *plain = plain->first(0);
        return true;
    }
    return kind == SEAL_KIND_MESSAGE;
}

static bool knownKind(uint8_t kind) {
    return kind <= SEAL_KIND_ABORT;
}

// An authentic announcement of another session: from now on that session is the one followed.
static int follow(SealReceiver* s, const SealHeader* h, std::span<uint8_t> msg,
                  std::span<uint8_t>* plain, SealExtra* extra) {
    if (sealKeyDerive(&s->probe, s->psk, h->session, SEAL_SENDER_PARTY, true) < 0)
        return SEAL_DROPPED;
    ssize_t len = sealOpenRead(&s->probe, h, msg);
    if (len < 0) {
        s->counts.unopened++;
        return SEAL_DROPPED;
    }
    *plain = messageOf(msg, len);
    if (!splitExtra(h->kind, plain, extra) || !isAnnouncement(*plain)) {
        s->counts.otherSession++;
        return SEAL_DROPPED;
    }
    SealKey old = s->sender;
    s->sender = s->probe;
    s->probe = old;
    s->session = h->session;
    s->haveSession = true;
    s->window = ReplayWindow{};
    replayAccept(&s->window, h->counter);
    return SEAL_OPENED;
}

int sealReceiverOpen(SealReceiver* s, std::span<uint8_t> msg, bool mayFollow,
                     std::span<uint8_t>* plain, SealExtra* extra) {
    SealExtra unused;
    if (!extra)
        extra = &unused;
    SealHeader h;
    if (!sealReadHeader(msg, &h) || !knownKind(h.kind) || h.party != SEAL_SENDER_PARTY)
        return dropUnsealed(&s->counts, msg);
    if (!s->haveSession || h.session != s->session) {
        if (mayFollow)
            return follow(s, &h, msg, plain, extra);
        s->counts.otherSession++;
        return SEAL_DROPPED;
    }
    ssize_t len = sealOpenRead(&s->sender, &h, msg);
    if (len < 0) {
        s->counts.unopened++;
        return SEAL_DROPPED;
    }
    if (!replayFresh(&s->window, h.counter)) {
        s->counts.replayed++;
        return SEAL_DROPPED;
    }
    *plain = messageOf(msg, len);
    if (!splitExtra(h.kind, plain, extra)) {
        s->counts.unopened++;
        return SEAL_DROPPED;
    }
    replayAccept(&s->window, h.counter);
    return SEAL_OPENED;
}

size_t sealReceiverSeal(SealReceiver* s, const void* data, size_t len, uint8_t* out) {
    uint64_t session = s->haveSession ? s->session : 0;
    if ((!s->own.ctx || s->own.session != session) &&
        sealKeyDerive(&s->own, s->psk, session, s->party, false) < 0)
        return 0;
    return sealMessage(&s->own, data, len, out);
}
