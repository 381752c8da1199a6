// Keyed sessions are taken only from a reply to this receiver's own join: the challenge and its
// echo, candidate sessions, the kinds each side accepts, and the reply the sender keeps for a
// join repeated during the transfer.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "protocol/protocol.h"
#include "seal/seal.h"

using Bytes = std::vector<uint8_t>;

static uint8_t PSK[SEAL_KEY_BYTES] = {4, 5, 6};
static const Bytes JOIN = {0, 3, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0};

static Bytes hello() {
    std::array<uint8_t, HELLO_SIZE> m;
    writeHello(m, HelloFields{false, 9, 0, 1412});
    return Bytes(m.begin(), m.end());
}

static Bytes joinReply(int slot) {
    std::array<uint8_t, JOIN_REPLY_SIZE> m;
    writeJoinReply(m, JoinReplyFields{slot, 1412, 9, 0});
    return Bytes(m.begin(), m.end());
}

static Bytes sealKind(SealKey* k, uint8_t kind, const Bytes& plain) {
    Bytes out(plain.size() + SEAL_OVERHEAD);
    iovec piece{const_cast<uint8_t*>(plain.data()), plain.size()};
    EXPECT_EQ(sealGatheredKind(k, kind, &piece, 1, out.data()), ssize_t(out.size()));
    return out;
}

static Bytes withTail(Bytes plain, uint64_t a, uint64_t b) {
    size_t n = plain.size();
    plain.resize(n + 16);
    putBig64(plain.data() + n, a);
    putBig64(plain.data() + n + 8, b);
    return plain;
}

// One live sender, one receiver; envelopes handed over without a network.
struct Trust {
    SealSender* sender = sealSenderNew(PSK);
    SealReceiver* receiver = sealReceiverNew(PSK);
    Trust() { EXPECT_EQ(sealSenderNewSession(sender), 0); }
    ~Trust() {
        sealSenderFree(sender);
        sealReceiverFree(receiver);
    }
    uint64_t session() const { return sealSenderSession(sender); }
    Bytes announce(SealKey* k, uint64_t length = 1000, uint64_t clockMs = 5) {
        return sealKind(k, SEAL_KIND_ANNOUNCE, withTail(hello(), length, clockMs));
    }
    int toReceiver(Bytes msg, SealExtra* extra = nullptr, bool mayFollow = true) {
        std::span<uint8_t> plain;
        return sealReceiverOpen(receiver, msg, mayFollow, &plain, extra);
    }
    Bytes join(uint64_t s) {
        Bytes out(JOIN.size() + SEAL_CHALLENGE_BYTES + SEAL_OVERHEAD);
        EXPECT_EQ(sealReceiverSealJoin(receiver, s, JOIN.data(), JOIN.size(), out.data()),
                  ssize_t(out.size()));
        return out;
    }
    // The sender admits the join into slot and seals its reply; returns the reply envelope.
    Bytes admit(Bytes joinEnvelope, int slot) {
        std::span<uint8_t> plain;
        uint64_t party = 0;
        uint8_t challenge[SEAL_CHALLENGE_BYTES];
        EXPECT_EQ(sealSenderOpenJoin(sender, joinEnvelope, &plain, &party, challenge), SEAL_OPENED);
        sealSenderBind(sender, slot, party);
        Bytes reply = joinReply(slot);
        // The envelope as kept for the slot is what is handed over here.
        uint8_t sealed[SEAL_REPLY_ENVELOPE];
        EXPECT_GT(sealSenderSealReply(sender, slot, reply.data(), reply.size(), challenge, sealed),
                  0);
        size_t len = 0;
        const uint8_t* kept = sealSenderKeptReply(sender, slot, challenge, &len);
        EXPECT_NE(kept, nullptr);
        return kept ? Bytes(kept, kept + len) : Bytes{};
    }
};

// What the receiver takes of each kind before and after it follows a session: announcements and
// replies only as their keyed kinds, nothing of a retired or unknown kind.
TEST(SealTrust, ReceiverTakesAnnouncementsAndRepliesOnlyAsTheirKeyedKinds) {
    struct Case {
        const char* what;
        uint8_t kind;
        Bytes plain;
        int result;
    } cases[] = {
        {"announcement with length and clock", SEAL_KIND_ANNOUNCE, withTail(hello(), 1, 2),
         SEAL_CANDIDATE},
        {"plain announcement", SEAL_KIND_MESSAGE, hello(), SEAL_DROPPED},
        {"retired announcement with length", SEAL_KIND_RETIRED, Bytes(hello().size() + 8, 0),
         SEAL_DROPPED},
        {"announcement without its clock", SEAL_KIND_ANNOUNCE, Bytes(hello().size() + 8, 0),
         SEAL_DROPPED},
        {"plain join reply", SEAL_KIND_MESSAGE, joinReply(1), SEAL_DROPPED},
        {"a join, which only receivers send", SEAL_KIND_JOIN, withTail(JOIN, 1, 2), SEAL_DROPPED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Trust t;
        EXPECT_EQ(t.toReceiver(sealKind(&t.sender->own, c.kind, c.plain)), c.result);
        EXPECT_FALSE(t.receiver->haveSession);
    }
    // Once followed, the session's plain join reply and plain announcement stay refused.
    Trust t;
    ASSERT_EQ(t.toReceiver(t.announce(&t.sender->own)), SEAL_CANDIDATE);
    ASSERT_EQ(t.toReceiver(t.admit(t.join(t.session()), 2)), SEAL_OPENED);
    uint64_t unopened = t.receiver->counts.unopened.load();
    EXPECT_EQ(t.toReceiver(sealKind(&t.sender->own, SEAL_KIND_MESSAGE, joinReply(2))),
              SEAL_DROPPED);
    EXPECT_EQ(t.toReceiver(sealKind(&t.sender->own, SEAL_KIND_MESSAGE, hello())), SEAL_DROPPED);
    EXPECT_EQ(t.receiver->counts.unopened.load(), unopened + 2);
}

// A reply commits its session only with the echo of this receiver's join of that session: the
// sender's reply to another receiver's join, or to this receiver's join of another session, is
// dropped and counted, and the session stays a candidate.
TEST(SealTrust, OnlyTheEchoOfItsOwnChallengeCommitsASession) {
    Trust t;
    ASSERT_EQ(t.toReceiver(t.announce(&t.sender->own, 4096)), SEAL_CANDIDATE);
    SealExtra extra;
    EXPECT_EQ(t.toReceiver(t.announce(&t.sender->own, 4096), &extra), SEAL_CANDIDATE);
    EXPECT_EQ(extra.streamLength, 4096u);

    SealReceiver* other = sealReceiverNew(PSK);
    Bytes hi = t.announce(&t.sender->own);
    std::span<uint8_t> plain;
    ASSERT_EQ(sealReceiverOpen(other, hi, true, &plain), SEAL_CANDIDATE);
    Bytes otherJoin(JOIN.size() + SEAL_CHALLENGE_BYTES + SEAL_OVERHEAD);
    ASSERT_GT(sealReceiverSealJoin(other, t.session(), JOIN.data(), JOIN.size(), otherJoin.data()),
              0);
    Bytes toOther = t.admit(otherJoin, 1);
    uint64_t replayed = t.receiver->counts.replayed.load();
    EXPECT_EQ(t.toReceiver(toOther), SEAL_DROPPED);
    EXPECT_EQ(t.receiver->counts.replayed.load(), replayed + 1);
    EXPECT_FALSE(t.receiver->haveSession);
    // The other receiver's own reply is taken by it.
    ASSERT_EQ(sealReceiverOpen(other, toOther, true, &plain), SEAL_OPENED);
    sealReceiverFree(other);

    // This receiver's repeated joins of the session carry one challenge; the discovery session's
    // joins another.
    auto challengeOf = [&](uint64_t s) {
        Bytes j = t.join(s);
        std::span<uint8_t> p;
        uint64_t party;
        uint8_t c[SEAL_CHALLENGE_BYTES];
        int r = sealSenderOpenJoin(t.sender, j, &p, &party, c);
        EXPECT_TRUE(r == SEAL_OPENED || r == SEAL_OLD_SESSION);
        return Bytes(c, c + SEAL_CHALLENGE_BYTES);
    };
    Bytes first = challengeOf(t.session());
    EXPECT_EQ(challengeOf(t.session()), first);
    EXPECT_NE(challengeOf(0), first);

    ASSERT_EQ(t.toReceiver(t.admit(t.join(t.session()), 2), &extra), SEAL_OPENED);
    EXPECT_TRUE(extra.committed);
    EXPECT_EQ(extra.streamLength, 4096u);
    EXPECT_EQ(t.receiver->session, t.session());
    // A join under a session that is neither followed, a candidate nor discovery is not sealed.
    Bytes none(JOIN.size() + SEAL_CHALLENGE_BYTES + SEAL_OVERHEAD);
    EXPECT_EQ(sealReceiverSealJoin(t.receiver, 12345, JOIN.data(), JOIN.size(), none.data()), -1);
}

// Recorded announcements of other sessions become candidates beside the live one; up to
// SEAL_CANDIDATES in all, the live one keeps its challenge and its reply commits it, while a
// reply of a session no longer (or never) a candidate is refused from its header.
TEST(SealTrust, ReplayedAnnouncementsDoNotPushTheLiveSessionOut) {
    Trust t;
    ASSERT_EQ(t.toReceiver(t.announce(&t.sender->own)), SEAL_CANDIDATE);
    Bytes liveJoin = t.join(t.session());
    std::vector<SealKey> old(SEAL_CANDIDATES);
    for (int i = 0; i < SEAL_CANDIDATES; i++) {
        old[size_t(i)] = SealKey{};
        ASSERT_EQ(sealKeyDerive(&old[size_t(i)], PSK, 1000 + uint64_t(i), SEAL_SENDER_PARTY, false),
                  0);
    }
    for (int i = 0; i < SEAL_CANDIDATES - 1; i++)
        ASSERT_EQ(t.toReceiver(t.announce(&old[size_t(i)])), SEAL_CANDIDATE);
    uint64_t sessions[SEAL_CANDIDATES];
    uint32_t addresses[SEAL_CANDIDATES];
    EXPECT_EQ(sealReceiverCandidates(t.receiver, sessions, addresses), SEAL_CANDIDATES);
    ASSERT_EQ(t.toReceiver(t.admit(liveJoin, 0)), SEAL_OPENED);
    EXPECT_EQ(t.receiver->session, t.session());
    EXPECT_EQ(sealReceiverCandidates(t.receiver, sessions, addresses), 0);

    // Once a session is followed, a recorded reply of an old one is refused without a key
    // derived: it was never a candidate of this receiver.
    Trust u;
    uint64_t other = u.receiver->counts.otherSession.load();
    Bytes oldReply = sealKind(&old[0], SEAL_KIND_REPLY, withTail(joinReply(0), 0, 0));
    EXPECT_EQ(u.toReceiver(oldReply), SEAL_DROPPED);
    EXPECT_EQ(u.receiver->counts.otherSession.load(), other + 1);
    EXPECT_EQ(u.receiver->probe.ctx, nullptr);
    for (SealKey& k : old)
        sealKeyFree(&k);
}

// The sender refuses what it cannot have asked for: a join without a challenge, and envelopes
// of sessions other than its own and the discovery one, from the header alone.
TEST(SealTrust, SenderAdmitsOnlyChallengedJoinsOfItsSession) {
    Trust t;
    std::span<uint8_t> plain;
    uint64_t party = 0;
    uint8_t challenge[SEAL_CHALLENGE_BYTES];
    SealKey oldSession{}, live{};
    ASSERT_EQ(sealKeyDerive(&oldSession, PSK, 777, 42, false), 0);
    ASSERT_EQ(sealKeyDerive(&live, PSK, t.session(), 42, false), 0);

    Bytes old = sealKind(&oldSession, SEAL_KIND_JOIN, withTail(JOIN, 1, 2));
    EXPECT_EQ(sealSenderOpenJoin(t.sender, old, &plain, &party, challenge), SEAL_DROPPED);
    EXPECT_EQ(t.sender->counts.otherSession.load(), 1u);
    EXPECT_EQ(t.sender->probe.ctx, nullptr); // nothing was derived for it

    Bytes unchallenged = sealKind(&live, SEAL_KIND_MESSAGE, JOIN);
    EXPECT_EQ(sealSenderOpenJoin(t.sender, unchallenged, &plain, &party, challenge), SEAL_DROPPED);
    EXPECT_EQ(t.sender->counts.plain.load(), 1u);
    EXPECT_EQ(t.sender->peerCount, 0);

    Bytes challenged = sealKind(&live, SEAL_KIND_JOIN, withTail(JOIN, 0x0102, 0x0304));
    ASSERT_EQ(sealSenderOpenJoin(t.sender, challenged, &plain, &party, challenge), SEAL_OPENED);
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), JOIN);
    EXPECT_EQ(party, 42u);
    EXPECT_EQ(challenge[7], 0x02);
    EXPECT_EQ(challenge[15], 0x04);
    sealKeyFree(&oldSession);
    sealKeyFree(&live);
}

// During the transfer the reader opens a repeated join of the slot's party and finds the reply
// kept for its challenge; another challenge, another slot or a new session find none, and a
// join is taken only where the caller asks for its challenge.
TEST(SealTrust, KeptReplyAnswersOnlyTheSameJoinAgain) {
    Trust t;
    ASSERT_EQ(t.toReceiver(t.announce(&t.sender->own)), SEAL_CANDIDATE);
    Bytes reply = t.admit(t.join(t.session()), 5);
    ASSERT_FALSE(reply.empty());

    Bytes again = t.join(t.session()), copy = again;
    std::span<uint8_t> plain;
    uint8_t challenge[SEAL_CHALLENGE_BYTES];
    EXPECT_EQ(sealSenderOpenFrom(t.sender, 5, copy, &plain), SEAL_DROPPED);
    copy = again;
    ASSERT_EQ(sealSenderOpenFrom(t.sender, 5, copy, &plain, challenge), SEAL_OPENED);
    EXPECT_EQ(readOpcode(plain), MSG_JOIN);
    size_t len = 0;
    const uint8_t* kept = sealSenderKeptReply(t.sender, 5, challenge, &len);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(Bytes(kept, kept + len), reply); // the very envelope, not sealed anew
    EXPECT_EQ(sealSenderKeptReply(t.sender, 6, challenge, &len), nullptr);
    uint8_t wrong[SEAL_CHALLENGE_BYTES];
    memcpy(wrong, challenge, sizeof wrong);
    wrong[0] ^= 1;
    EXPECT_EQ(sealSenderKeptReply(t.sender, 5, wrong, &len), nullptr);
    // Its first copy lost, the kept reply still commits the session at the receiver, once.
    ASSERT_EQ(t.toReceiver(Bytes(kept, kept + len)), SEAL_OPENED);
    EXPECT_EQ(t.toReceiver(Bytes(kept, kept + len)), SEAL_DROPPED);
    ASSERT_EQ(sealSenderNewSession(t.sender), 0);
    EXPECT_EQ(sealSenderKeptReply(t.sender, 5, challenge, &len), nullptr);
}
