// The envelope layers of the two programs: which key opens a datagram, whose replay window it
// goes through, which session counts, and what is dropped and counted.
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "log/log.h"
#include "protocol/protocol.h"
#include "seal/seal.h"
#include "seal/seal_internal.h"

// The records hold std::atomic counts: they are value-initialised in zeroed memory, not merely
// zeroed, so their members' lifetimes begin.
template <typename T> static T* newRecord() {
    return new (allocZeroed(sizeof(T))) T{};
}

template <typename T> static void freeRecord(T* p) {
    p->~T();
    free(p);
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

// ---- Sender ----

SealSender* sealSenderNew(const uint8_t psk[SEAL_KEY_BYTES]) {
    SealSender* s = newRecord<SealSender>();
    s->psk = sealKeyBytesNew(psk, SEAL_KEY_BYTES);
    // Plain records of bytes and counters: zeroed memory is their value-initialised state.
    s->peers = static_cast<SealPeer*>(allocZeroed(sizeof(SealPeer) * SEAL_MAX_PEERS));
    s->replies = static_cast<SealKeptReply*>(allocZeroed(sizeof(SealKeptReply) * SEAL_MAX_SLOTS));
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
    free(s->replies);
    sealKeyForget(s->psk);
    sealKeyBytesFree(s->psk, SEAL_KEY_BYTES);
    freeRecord(s);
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
    memset(s->replies, 0, sizeof(SealKeptReply) * SEAL_MAX_SLOTS);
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

// What a join of the keyed kind adds: its challenge comes off the end. False when the message
// is no join with a challenge (only a faulty receiver seals one).
static bool splitChallenge(std::span<uint8_t>* plain, uint8_t challenge[SEAL_CHALLENGE_BYTES]) {
    size_t n = plain->size();
    if (n <= SEAL_CHALLENGE_BYTES)
        return false;
    memcpy(challenge, plain->data() + n - SEAL_CHALLENGE_BYTES, SEAL_CHALLENGE_BYTES);
    *plain = plain->first(n - SEAL_CHALLENGE_BYTES);
    return readOpcode(*plain) == MSG_JOIN;
}

// The plain message of a receiver's opened envelope. A join of the keyed kind gives its
// challenge; a join sealed without one could be anybody's recording, so it is no keyed join.
// SEAL_OPENED, or SEAL_DROPPED once counted.
static int takeReceiverMessage(SealSender* s, const SealHeader* h, std::span<uint8_t> msg,
                               ssize_t len, std::span<uint8_t>* plain, uint8_t* challenge) {
    *plain = messageOf(msg, len);
    if (h->kind == SEAL_KIND_JOIN && !splitChallenge(plain, challenge)) {
        s->counts.unopened++;
        return SEAL_DROPPED;
    }
    // Only a faulty receiver seals a decline of another shape.
    if (h->kind == SEAL_KIND_DECLINE && (plain->size() != OPCODE_ONLY_SIZE + SEAL_DECLINE_BYTES ||
                                         readOpcode(*plain) != MSG_LEAVE)) {
        s->counts.unopened++;
        return SEAL_DROPPED;
    }
    if (h->kind == SEAL_KIND_MESSAGE && readOpcode(*plain) == MSG_JOIN) {
        s->counts.plain++;
        return SEAL_DROPPED;
    }
    return SEAL_OPENED;
}

int sealSenderOpenJoin(SealSender* s, std::span<uint8_t> msg, std::span<uint8_t>* plain,
                       uint64_t* party, uint8_t challenge[SEAL_CHALLENGE_BYTES], uint8_t* kind) {
    SealHeader h;
    if (!sealReadHeader(msg, &h) || h.party == SEAL_SENDER_PARTY)
        return dropUnsealed(&s->counts, msg);
    bool decline = kind && h.kind == SEAL_KIND_DECLINE;
    if (h.kind != SEAL_KIND_MESSAGE && h.kind != SEAL_KIND_JOIN && !decline)
        return dropUnsealed(&s->counts, msg);
    // A decline names the session it declines, never the discovery one.
    if (decline && h.session == 0) {
        s->counts.otherSession++;
        return SEAL_DROPPED;
    }
    // Recorded sessions cost nothing: refused before a key is derived.
    if (h.session != s->own.session && h.session != 0) {
        s->counts.otherSession++;
        return SEAL_DROPPED;
    }
    ssize_t len = -1;
    int i = h.session == s->own.session ? findPeer(s, h.party) : -1;
    bool opened = i >= 0 ? (len = sealOpenRead(&s->peers[i].key, &h, msg)) >= 0
                         : openWithProbe(s, &h, msg, &len);
    if (!opened) {
        s->counts.unopened++;
        return SEAL_DROPPED;
    }
    if (takeReceiverMessage(s, &h, msg, len, plain, challenge) != SEAL_OPENED)
        return SEAL_DROPPED;
    if (h.session == 0) {
        s->counts.otherSession++;
        return h.kind == SEAL_KIND_JOIN ? SEAL_OLD_SESSION : SEAL_DROPPED;
    }
    if (i >= 0 && !sealReplayFresh(&s->peers[i].window, h.counter)) {
        s->counts.replayed++;
        return SEAL_DROPPED;
    }
    if (i < 0 && (i = addPeer(s)) < 0) {
        s->counts.unopened++;
        return SEAL_DROPPED;
    }
    sealReplayAccept(&s->peers[i].window, h.counter);
    *party = h.party;
    if (kind)
        *kind = h.kind;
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

int sealSenderOpenFrom(SealSender* s, int slot, std::span<uint8_t> msg, std::span<uint8_t>* plain,
                       uint8_t* challenge, uint8_t* kind) {
    SealHeader h;
    if (!sealReadHeader(msg, &h) ||
        (h.kind != SEAL_KIND_MESSAGE && !(h.kind == SEAL_KIND_JOIN && challenge) &&
         !(h.kind == SEAL_KIND_DECLINE && kind)))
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
    if (!sealReplayFresh(&s->peers[i].window, h.counter)) {
        s->counts.replayed++;
        return SEAL_DROPPED;
    }
    if (takeReceiverMessage(s, &h, msg, len, plain, challenge) != SEAL_OPENED)
        return SEAL_DROPPED;
    sealReplayAccept(&s->peers[i].window, h.counter);
    if (kind)
        *kind = h.kind;
    return SEAL_OPENED;
}

ssize_t sealSenderSealReply(SealSender* s, int slot, const void* reply, size_t len,
                            const uint8_t challenge[SEAL_CHALLENGE_BYTES],
                            uint8_t out[SEAL_REPLY_ENVELOPE]) {
    if (len + SEAL_CHALLENGE_BYTES + SEAL_OVERHEAD > SEAL_REPLY_ENVELOPE)
        return -1;
    iovec pieces[2] = {{const_cast<void*>(reply), len},
                       {const_cast<uint8_t*>(challenge), SEAL_CHALLENGE_BYTES}};
    ssize_t n = sealGatheredKind(&s->own, SEAL_KIND_REPLY, pieces, 2, out);
    if (n < 0)
        return -1;
    if (slot >= 0 && slot < SEAL_MAX_SLOTS) {
        SealKeptReply* k = &s->replies[slot];
        memcpy(k->envelope, out, size_t(n));
        memcpy(k->challenge, challenge, SEAL_CHALLENGE_BYTES);
        k->length = uint16_t(n);
    }
    return n;
}

const uint8_t* sealSenderKeptReply(const SealSender* s, int slot,
                                   const uint8_t challenge[SEAL_CHALLENGE_BYTES], size_t* len) {
    if (slot < 0 || slot >= SEAL_MAX_SLOTS)
        return nullptr;
    const SealKeptReply* k = &s->replies[slot];
    if (k->length == 0 || memcmp(k->challenge, challenge, SEAL_CHALLENGE_BYTES) != 0)
        return nullptr;
    *len = k->length;
    return k->envelope;
}

// ---- Receiver ----

SealReceiver* sealReceiverNew(const uint8_t psk[SEAL_KEY_BYTES]) {
    SealReceiver* s = newRecord<SealReceiver>();
    bool ok = sealRandom(s->discoveryChallenge, SEAL_CHALLENGE_BYTES) == 0;
    while (ok && s->party == SEAL_SENDER_PARTY)
        ok = sealRandom(&s->party, sizeof s->party) == 0;
    if (!ok) {
        freeRecord(s);
        return nullptr;
    }
    s->psk = sealKeyBytesNew(psk, SEAL_KEY_BYTES);
    return s;
}

void sealReceiverFree(SealReceiver* s) {
    if (!s)
        return;
    sealKeyFree(&s->sender);
    sealKeyFree(&s->own);
    sealKeyFree(&s->probe);
    for (SealCandidate& c : s->candidates)
        sealKeyFree(&c.key);
    sealKeyForget(s->psk);
    sealKeyBytesFree(s->psk, SEAL_KEY_BYTES);
    freeRecord(s);
}

// Takes what a keyed-only kind carries after its plain message off the end. False when the
// message is too short for its kind (only a faulty sender seals one).
static bool splitExtra(uint8_t kind, std::span<uint8_t>* plain, SealExtra* extra) {
    size_t n = plain->size();
    if (kind == SEAL_KIND_ANNOUNCE && n > SEAL_LENGTH_BYTES + SEAL_CLOCK_BYTES) {
        const uint8_t* tail = plain->data() + n - SEAL_LENGTH_BYTES - SEAL_CLOCK_BYTES;
        extra->streamLength = getBig64(tail);
        extra->clockMs = getBig64(tail + SEAL_LENGTH_BYTES);
        *plain = plain->first(n - SEAL_LENGTH_BYTES - SEAL_CLOCK_BYTES);
        return plain->size() == HELLO_SIZE && isAnnouncement(*plain);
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
    // The challenge stays on the reply: the caller compares it with its own.
    if (kind == SEAL_KIND_REPLY && n > SEAL_CHALLENGE_BYTES)
        return readOpcode(plain->first(n - SEAL_CHALLENGE_BYTES)) == MSG_JOIN_REPLY;
    // Announcements and join replies count only as their keyed kinds: a plain one proves nothing
    // about the session or the join it would answer.
    return kind == SEAL_KIND_MESSAGE && !isAnnouncement(*plain) &&
           readOpcode(*plain) != MSG_JOIN_REPLY;
}

// A reply's echo against the challenge of this receiver's join; takes the echo off the end.
static bool echoes(std::span<uint8_t>* plain, const uint8_t challenge[SEAL_CHALLENGE_BYTES]) {
    size_t n = plain->size() - SEAL_CHALLENGE_BYTES;
    bool same = CRYPTO_memcmp(plain->data() + n, challenge, SEAL_CHALLENGE_BYTES) == 0;
    *plain = plain->first(n);
    return same;
}

static bool knownKind(uint8_t kind) {
    return kind == SEAL_KIND_MESSAGE || kind == SEAL_KIND_END || kind == SEAL_KIND_ABORT ||
           kind == SEAL_KIND_REPLY || kind == SEAL_KIND_ANNOUNCE;
}

// What follows an open (len: its result, -1 when it did not open) under the window given;
// *plain and *extra then hold the message. The drop is counted.
static int checkOpened(SealReceiver* s, ReplayWindow* w, const SealHeader* h,
                       std::span<uint8_t> msg, ssize_t len, std::span<uint8_t>* plain,
                       SealExtra* extra) {
    if (len < 0) {
        s->counts.unopened++;
        return SEAL_DROPPED;
    }
    if (!sealReplayFresh(w, h->counter)) {
        s->counts.replayed++;
        return SEAL_DROPPED;
    }
    *plain = messageOf(msg, len);
    if (!splitExtra(h->kind, plain, extra)) {
        s->counts.unopened++;
        return SEAL_DROPPED;
    }
    sealReplayAccept(w, h->counter);
    return SEAL_OPENED;
}

// Opens with the key and window given, as checkOpened.
static int openChecked(SealReceiver* s, SealKey* k, ReplayWindow* w, const SealHeader* h,
                       std::span<uint8_t> msg, std::span<uint8_t>* plain, SealExtra* extra) {
    return checkOpened(s, w, h, msg, sealOpenRead(k, h, msg), plain, extra);
}

static SealCandidate* findCandidate(SealReceiver* s, uint64_t session) {
    for (SealCandidate& c : s->candidates)
        if (c.used && c.session == session)
            return &c;
    return nullptr;
}

// A free entry, else the one added first: a burst of replayed announcements then pushes out
// only candidates that had their chance to answer.
static SealCandidate* candidateSlot(SealReceiver* s) {
    SealCandidate* pick = &s->candidates[0];
    for (SealCandidate& c : s->candidates) {
        if (!c.used)
            return &c;
        if (c.added < pick->added)
            pick = &c;
    }
    return pick;
}

// The first authentic announcement of a session: it becomes a candidate with a fresh challenge.
static int addCandidate(SealReceiver* s, const SealHeader* h, std::span<uint8_t> msg,
                        std::span<uint8_t>* plain, SealExtra* extra, uint32_t from) {
    if (sealKeyDerive(&s->probe, s->psk, h->session, SEAL_SENDER_PARTY, true) < 0)
        return SEAL_DROPPED;
    ReplayWindow w{};
    if (openChecked(s, &s->probe, &w, h, msg, plain, extra) != SEAL_OPENED)
        return SEAL_DROPPED;
    SealCandidate* c = candidateSlot(s);
    uint8_t challenge[SEAL_CHALLENGE_BYTES];
    if (sealRandom(challenge, sizeof challenge) < 0)
        return SEAL_DROPPED;
    SealKey spare = c->key;
    c->key = s->probe;
    s->probe = spare;
    c->used = true;
    c->session = h->session;
    c->address = from;
    c->added = ++s->candidatesAdded;
    c->streamLength = extra->streamLength;
    memcpy(c->challenge, challenge, sizeof challenge);
    c->window = w;
    return SEAL_CANDIDATE;
}

static void commit(SealReceiver* s, SealCandidate* c) {
    SealKey old = s->sender;
    s->sender = c->key;
    c->key = old;
    s->session = c->session;
    s->haveSession = true;
    s->window = c->window;
    s->streamLength = c->streamLength;
    memcpy(s->challenge, c->challenge, SEAL_CHALLENGE_BYTES);
    for (SealCandidate& other : s->candidates)
        other.used = false;
}

// A message of a session not followed: announcements make candidates, and a candidate's reply
// that echoes this receiver's challenge makes it the followed session.
static int openOther(SealReceiver* s, const SealHeader* h, std::span<uint8_t> msg,
                     std::span<uint8_t>* plain, SealExtra* extra, uint32_t from) {
    SealCandidate* c = findCandidate(s, h->session);
    bool counts = h->kind == SEAL_KIND_ANNOUNCE || (c && h->kind == SEAL_KIND_REPLY);
    if (!counts) {
        s->counts.otherSession++; // no key derived for it
        return SEAL_DROPPED;
    }
    if (!c)
        return addCandidate(s, h, msg, plain, extra, from);
    if (openChecked(s, &c->key, &c->window, h, msg, plain, extra) != SEAL_OPENED)
        return SEAL_DROPPED;
    if (h->kind == SEAL_KIND_ANNOUNCE) {
        c->streamLength = extra->streamLength;
        // Anyone can copy a live announcement and send it from another address first: joins go
        // where the session was heard last, so the sender's own next announcement corrects it.
        c->address = from;
        return SEAL_CANDIDATE;
    }
    if (!echoes(plain, c->challenge)) {
        s->counts.replayed++; // an answer to another join: a recording, or another receiver's
        return SEAL_DROPPED;
    }
    commit(s, c);
    extra->committed = true;
    extra->streamLength = s->streamLength;
    return SEAL_OPENED;
}

int sealReceiverOpen(SealReceiver* s, std::span<uint8_t> msg, bool mayFollow,
                     std::span<uint8_t>* plain, SealExtra* extra, uint32_t from) {
    SealExtra unused;
    if (!extra)
        extra = &unused;
    SealHeader h;
    if (!sealReadHeader(msg, &h) || !knownKind(h.kind) || h.party != SEAL_SENDER_PARTY)
        return dropUnsealed(&s->counts, msg);
    *extra = SealExtra{};
    extra->kind = h.kind;
    extra->session = h.session;
    if (!s->haveSession || h.session != s->session) {
        if (mayFollow)
            return openOther(s, &h, msg, plain, extra, from);
        s->counts.otherSession++;
        return SEAL_DROPPED;
    }
    if (openChecked(s, &s->sender, &s->window, &h, msg, plain, extra) != SEAL_OPENED)
        return SEAL_DROPPED;
    if (h.kind == SEAL_KIND_ANNOUNCE)
        s->streamLength = extra->streamLength;
    if (h.kind == SEAL_KIND_REPLY && !echoes(plain, s->challenge)) {
        s->counts.replayed++;
        return SEAL_DROPPED;
    }
    return SEAL_OPENED;
}

bool sealReceiverOpensElsewhere(const SealReceiver* s, std::span<const uint8_t> msg) {
    SealHeader h;
    return sealReadHeader(msg, &h) && h.kind == SEAL_KIND_MESSAGE &&
           h.party == SEAL_SENDER_PARTY && s->haveSession && h.session == s->session &&
           s->sender.ctx && sealReplayFresh(&s->window, h.counter);
}

int sealReceiverTakeOpened(SealReceiver* s, std::span<uint8_t> msg, ssize_t opened,
                           std::span<uint8_t>* plain, SealExtra* extra) {
    SealHeader h;
    if (!sealReadHeader(msg, &h))
        return dropUnsealed(&s->counts, msg);
    *extra = SealExtra{};
    extra->kind = h.kind;
    extra->session = h.session;
    // The session followed may have changed since the datagram was handed out: then it is of
    // another session, as it would have been found had it been opened here.
    if (!s->haveSession || h.session != s->session) {
        s->counts.otherSession++;
        return SEAL_DROPPED;
    }
    return checkOpened(s, &s->window, &h, msg, opened, plain, extra);
}

bool sealReceiverCommit(SealReceiver* s, uint64_t session) {
    SealCandidate* c = findCandidate(s, session);
    if (c)
        commit(s, c);
    return c != nullptr;
}

int sealReceiverCandidates(const SealReceiver* s, uint64_t sessions[SEAL_CANDIDATES],
                           uint32_t addresses[SEAL_CANDIDATES]) {
    int n = 0;
    for (const SealCandidate& c : s->candidates)
        if (c.used) {
            sessions[n] = c.session;
            addresses[n++] = c.address;
        }
    return n;
}

// The receiver's own key for the session; its counter goes on whatever session it seals under.
static bool ownKeyFor(SealReceiver* s, uint64_t session) {
    return (s->own.ctx && s->own.session == session) ||
           sealKeyDerive(&s->own, s->psk, session, s->party, false) == 0;
}

ssize_t sealReceiverSeal(SealReceiver* s, const void* data, size_t len, uint8_t* out) {
    if (!ownKeyFor(s, s->haveSession ? s->session : 0))
        return -1;
    return sealMessage(&s->own, data, len, out);
}

ssize_t sealReceiverSealJoin(SealReceiver* s, uint64_t session, const void* join, size_t len,
                             uint8_t* out) {
    const uint8_t* challenge = session == 0 ? s->discoveryChallenge : nullptr;
    if (s->haveSession && session == s->session)
        challenge = s->challenge;
    else if (const SealCandidate* c = findCandidate(s, session))
        challenge = c->challenge;
    if (!challenge || !ownKeyFor(s, session))
        return -1;
    iovec pieces[2] = {{const_cast<void*>(join), len},
                       {const_cast<uint8_t*>(challenge), SEAL_CHALLENGE_BYTES}};
    return sealGatheredKind(&s->own, SEAL_KIND_JOIN, pieces, 2, out);
}

ssize_t sealReceiverSealDecline(SealReceiver* s, uint64_t session, uint8_t reason, uint64_t a,
                                uint64_t b, uint8_t* out) {
    if (session == 0 || (!(s->haveSession && session == s->session) && !findCandidate(s, session)))
        return -1;
    if (!ownKeyFor(s, session))
        return -1;
    std::array<uint8_t, OPCODE_ONLY_SIZE> leave;
    writeOpcodeOnly(leave, MSG_LEAVE);
    uint8_t trailer[SEAL_DECLINE_BYTES] = {reason};
    putBig64(trailer + 4, a);
    putBig64(trailer + 12, b);
    iovec pieces[2] = {{leave.data(), leave.size()}, {trailer, sizeof trailer}};
    return sealGatheredKind(&s->own, SEAL_KIND_DECLINE, pieces, 2, out);
}
