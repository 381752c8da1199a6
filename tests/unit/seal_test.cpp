// Keyed mode's building blocks: the key file, envelopes, the replay window and the envelope
// layers of the sender and the receiver talking to each other.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "seal/seal.h"
#include "support/lab.h"

using Bytes = std::vector<uint8_t>;

// Byte i of the key has the value i, so a test can tell from a few bytes that each landed in its
// place. The last digit is a capital F to show that both cases of letters are read.
static const std::string KEY_HEX =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1F";

// Content and permissions are varied one at a time around a good file. One line end may follow the
// digits but a second one is refused, and a file its owner can only read (0400) is accepted.
TEST(SealKeyFile, AcceptsOneLineOfHexOwnedAlone) {
    struct Case {
        const char* what;
        std::string text;
        mode_t mode;
        // A part of the message that tells this cause from the others: the content cases have to
        // speak of the 64 digits, the permission cases of the chmod that cures them.
        const char* whyHas; // null: accepted
    } cases[] = {
        {"with line end", KEY_HEX + "\n", 0600, nullptr},
        {"without line end", KEY_HEX, 0400, nullptr},
        {"short", KEY_HEX.substr(2) + "\n", 0600, "64 hex digits"},
        {"long", KEY_HEX + "00\n", 0600, "64 hex digits"},
        {"not hex", "g" + KEY_HEX.substr(1) + "\n", 0600, "64 hex digits"},
        {"second line", KEY_HEX + "\n\n", 0600, "64 hex digits"},
        {"empty", "", 0600, "64 hex digits"},
        {"group readable", KEY_HEX + "\n", 0640, "chmod 600"},
        {"others readable", KEY_HEX + "\n", 0604, "chmod 600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = tempPath("key");
        writeFile(path, c.text, int(c.mode));
        uint8_t key[SEAL_KEY_BYTES] = {};
        char why[512] = "";
        int result = sealLoadKeyFile(path.c_str(), key, why, sizeof why);
        if (!c.whyHas) {
            ASSERT_EQ(result, 0) << why;
            EXPECT_EQ(key[0], 0x00);
            // Byte 16 comes from digits 32 and 33, "10", and byte 31 from the last two, "1F".
            EXPECT_EQ(key[16], 0x10);
            EXPECT_EQ(key[31], 0x1f);
        } else {
            EXPECT_EQ(result, -1);
            // Whatever the cause, the message has to name the file as well.
            EXPECT_NE(strstr(why, path.c_str()), nullptr) << why;
            EXPECT_NE(strstr(why, c.whyHas), nullptr) << why;
        }
    }
    char why[512] = "";
    uint8_t key[SEAL_KEY_BYTES];
    // For a missing file the message gives the option that creates it, with the same path filled
    // in.
    EXPECT_EQ(sealLoadKeyFile("/nonexistent/brolvane.key", key, why, sizeof why), -1);
    EXPECT_NE(strstr(why, "--new-key /nonexistent/brolvane.key"), nullptr) << why;
}

// Two files are made so that their keys can be compared, and both are read back through
// sealLoadKeyFile, so a new file has to satisfy the loader's own rules on content and mode.
TEST(SealKeyFile, NewKeyIsPrivateFreshAndNeverReplaces) {
    std::string a = tempPath("newkey"), b = tempPath("newkey");
    char why[512] = "";
    ASSERT_EQ(sealCreateKeyFile(a.c_str(), why, sizeof why), 0) << why;
    ASSERT_EQ(sealCreateKeyFile(b.c_str(), why, sizeof why), 0) << why;
    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    // The mask removes the file type, which stat returns in the same field, and leaves the
    // permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    uint8_t ka[SEAL_KEY_BYTES], kb[SEAL_KEY_BYTES];
    ASSERT_EQ(sealLoadKeyFile(a.c_str(), ka, why, sizeof why), 0) << why;
    ASSERT_EQ(sealLoadKeyFile(b.c_str(), kb, why, sizeof why), 0) << why;
    EXPECT_NE(memcmp(ka, kb, sizeof ka), 0);
    // Taken before the second attempt: returning an error is not enough, the existing key must
    // also keep its bytes.
    std::string before = readFile(a);
    EXPECT_EQ(sealCreateKeyFile(a.c_str(), why, sizeof why), -1);
    EXPECT_NE(strstr(why, "never replaced"), nullptr) << why;
    EXPECT_EQ(readFile(a), before);
}

// The other 29 bytes are zero. Both ends of a Pair use this key, and tests of a wrong key bring
// their own.
static uint8_t PSK[SEAL_KEY_BYTES] = {1, 2, 3};

// Seals an ordinary message with a key derived for sealing. Each call uses up one counter of that
// key, so the same text sealed twice gives two different envelopes.
static Bytes seal(SealKey* k, const Bytes& plain) {
    Bytes out(plain.size() + SEAL_OVERHEAD);
    EXPECT_EQ(sealMessage(k, plain.data(), plain.size(), out.data()), ssize_t(out.size()));
    return out;
}

TEST(SealEnvelope, OpensWhatItSealedAndNothingElse) {
    // The sealer and the opener agree in key, session and party. Each of the other three differs
    // from them in exactly one of these, so every input is shown to matter by itself.
    SealKey sealer{}, opener{}, otherParty{}, otherSession{}, otherPsk{};
    ASSERT_EQ(sealKeyDerive(&sealer, PSK, 77, 5, false), 0);
    ASSERT_EQ(sealKeyDerive(&opener, PSK, 77, 5, true), 0);
    ASSERT_EQ(sealKeyDerive(&otherParty, PSK, 77, 6, true), 0);
    ASSERT_EQ(sealKeyDerive(&otherSession, PSK, 78, 5, true), 0);
    uint8_t psk2[SEAL_KEY_BYTES] = {9};
    ASSERT_EQ(sealKeyDerive(&otherPsk, psk2, 77, 5, true), 0);
    // Gathered pieces seal as one message, as a data header and its payload do.
    Bytes head = {0, 8, 1, 2, 3, 4}, body(1400);
    // The pattern repeats only after 256 bytes, so a lost or moved piece would show in the
    // comparison. Byte 100, for example, is 700 mod 256 = 188.
    for (size_t i = 0; i < body.size(); i++)
        body[i] = uint8_t(i * 7);
    // The empty piece with a null pointer has to add nothing and must not end the gathering early.
    // The envelope is 6 + 1400 + 44 = 1450 bytes long.
    iovec pieces[3] = {{head.data(), head.size()}, {nullptr, 0}, {body.data(), body.size()}};
    Bytes env(head.size() + body.size() + SEAL_OVERHEAD);
    ASSERT_EQ(sealGathered(&sealer, pieces, 3, env.data()), ssize_t(env.size()));
    SealHeader h{};
    // The header is readable without a key, and these fields are what was given to the derivation.
    ASSERT_TRUE(sealReadHeader(env, &h));
    EXPECT_EQ(env[0], SEAL_MARKER);
    EXPECT_EQ(h.session, 77u);
    EXPECT_EQ(h.party, 5u);
    EXPECT_EQ(h.counter, 0u);
    // The payload does not appear in the clear.
    EXPECT_EQ(std::search(env.begin(), env.end(), body.begin() + 100, body.begin() + 116),
              env.end());
    for (SealKey* wrong : {&otherParty, &otherSession, &otherPsk}) {
        // Opening works in the buffer it is given, so each wrong key gets an unspoiled envelope.
        Bytes copy = env;
        EXPECT_EQ(sealOpen(wrong, copy), -1);
    }
    Bytes copy = env;
    ASSERT_EQ(sealOpen(&opener, copy), ssize_t(head.size() + body.size()));
    Bytes plain(copy.begin() + SEAL_HEADER_SIZE, copy.end() - SEAL_TAG_SIZE);
    Bytes expected = head;
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(plain, expected);
    // Any one bit changed anywhere, header, text or tag, and it no longer opens.
    for (size_t at : {size_t(1), size_t(2), size_t(3), size_t(11), size_t(27), size_t(28),
                      size_t(700), env.size() - 17, env.size() - 1}) {
        // The offsets stand for version, kind, reserved byte, the last bytes of session and
        // counter, the first, a middle and the last byte of the text, and the end of the tag. With
        // 1450 bytes the last text byte is 1450 - 17 = 1433.
        Bytes bad = env;
        bad[at] ^= 0x10;
        EXPECT_EQ(sealOpen(&opener, bad), -1) << "byte " << at;
    }
    // With one byte gone, the 16 bytes at the end are no longer the tag that was computed.
    Bytes cut(env.begin(), env.end() - 1);
    EXPECT_EQ(sealOpen(&opener, cut), -1);
    // The counter moves on: no two envelopes under one key share a nonce.
    Bytes second = seal(&sealer, head);
    ASSERT_TRUE(sealReadHeader(second, &h));
    // The three gathered pieces above took one counter together, not one each.
    EXPECT_EQ(h.counter, 1u);
    for (SealKey* k : {&sealer, &opener, &otherParty, &otherSession, &otherPsk})
        sealKeyFree(k);
}

// The window reaches 1023 counters below the highest one accepted. After 2000 that makes 2000 -
// 1023 = 977 the oldest still taken and 976 too old, and after 5000 the same edge lies between
// 3977 and 3976. Counters 3 and 4 arrive after 5 and are still accepted, once each.
TEST(SealReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
    struct Step {
        uint64_t counter;
        bool fresh;
    } steps[] = {
        {5, true},    {5, false},    {3, true},    {3, false},    {6, true},     {4, true},
        {4, false},   {2000, true},  {1000, true}, {1000, false}, {977, true},   {976, false},
        {1999, true}, {2000, false}, {5000, true}, {3977, true},  {3976, false},
    };
    // All zero is the state before any counter: the first step, 5, has to be fresh.
    ReplayWindow w{};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.counter);
        // Each step depends on the window the earlier ones left, so the test stops at the first
        // wrong answer.
        ASSERT_EQ(sealReplayFresh(&w, s.counter), s.fresh);
        if (s.fresh)
            sealReplayAccept(&w, s.counter);
    }
}

// One sender and one receiver layer, messages handed between them without a network.
struct Pair {
    // Both layers start from the same key but share nothing else. The sender has no session yet,
    // so each test calls sealSenderNewSession before it seals anything.
    SealSender* sender = sealSenderNew(PSK);
    SealReceiver* receiver = sealReceiverNew(PSK);
    // Frees both layers also when a failed assertion leaves the test early.
    ~Pair() {
        sealSenderFree(sender);
        sealReceiverFree(receiver);
    }
    Bytes fromSender(const Bytes& plain) { return seal(&sender->own, plain); }
    // Seals under the session the receiver currently follows, which stays the old one after the
    // sender has moved on.
    Bytes fromReceiver(const Bytes& plain) {
        Bytes out(plain.size() + SEAL_OVERHEAD);
        EXPECT_EQ(sealReceiverSeal(receiver, plain.data(), plain.size(), out.data()),
                  ssize_t(out.size()));
        return out;
    }
    // The session is given by the caller, since a join is sent before the receiver follows one; 0
    // stands for discovery. The layer adds its challenge behind the join, so 12 bytes become 12 +
    // 16 + 44 = 72.
    Bytes joinFromReceiver(const Bytes& join, uint64_t session) {
        Bytes out(join.size() + SEAL_CHALLENGE_BYTES + SEAL_OVERHEAD);
        EXPECT_EQ(sealReceiverSealJoin(receiver, session, join.data(), join.size(), out.data()),
                  ssize_t(out.size()));
        return out;
    }
    // An announcement as the sender seals it: the length unknown, the clock given.
    Bytes announce(const Bytes& hello, uint64_t clockMs = 1) {
        // The eight bytes of length and the eight of the clock go behind the hello, high byte
        // first, where the receiver takes them off again.
        Bytes plain = hello;
        plain.resize(hello.size() + 16);
        putBig64(plain.data() + hello.size(), SEAL_LENGTH_UNKNOWN);
        putBig64(plain.data() + hello.size() + 8, clockMs);
        Bytes out(plain.size() + SEAL_OVERHEAD);
        iovec piece{plain.data(), plain.size()};
        EXPECT_EQ(sealGatheredKind(&sender->own, SEAL_KIND_ANNOUNCE, &piece, 1, out.data()),
                  ssize_t(out.size()));
        return out;
    }
};

static Bytes hello() {
    std::array<uint8_t, HELLO_SIZE> m;
    writeHello(m, HelloFields{false, 9, 0, 1412});
    return Bytes(m.begin(), m.end());
}

// Complete plain messages, compared byte for byte with what comes out of the other layer.
static const Bytes JOIN = {0, 3, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0};
static const Bytes ACK = {0, 0, 0, 0, 0, 1, 0, 0};

TEST(SealParties, ReceiverFollowsTheSessionThatAnsweredItsJoin) {
    Pair p;
    ASSERT_EQ(sealSenderNewSession(p.sender), 0);
    // A join of the discovery session gets the announcement, not a slot.
    Bytes early = p.joinFromReceiver(JOIN, 0);
    std::span<uint8_t> plain;
    uint64_t party = 0;
    uint8_t challenge[SEAL_CHALLENGE_BYTES];
    // The join opened, but under a session that is not the sender's current one. This result is
    // kept apart from a drop so that the caller knows to answer.
    EXPECT_EQ(sealSenderOpenJoin(p.sender, early, &plain, &party, challenge), SEAL_OLD_SESSION);
    // An announcement makes the session a candidate, and only when the receiver may follow.
    Bytes data = p.fromSender({0, 8, 1});
    EXPECT_EQ(sealReceiverOpen(p.receiver, data, true, &plain), SEAL_DROPPED);
    Bytes hi = p.announce(hello());
    Bytes hiCopy = hi;
    // Refused because the receiver may not follow now. The same envelope is accepted two lines on,
    // so this refusal must not mark its counter as seen.
    EXPECT_EQ(sealReceiverOpen(p.receiver, hiCopy, false, &plain), SEAL_DROPPED);
    hiCopy = hi;
    ASSERT_EQ(sealReceiverOpen(p.receiver, hiCopy, true, &plain), SEAL_CANDIDATE);
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), hello());
    // A candidate is only remembered. The receiver moves to it later, through the reply or
    // sealReceiverCommit.
    EXPECT_FALSE(p.receiver->haveSession);
    hiCopy = hi;
    EXPECT_EQ(sealReceiverOpen(p.receiver, hiCopy, true, &plain), SEAL_DROPPED); // replayed
    EXPECT_EQ(p.receiver->counts.replayed.load(), 1u);

    uint64_t session = sealSenderSession(p.sender);
    Bytes join = p.joinFromReceiver(JOIN, session), joinCopy = join;
    ASSERT_EQ(sealSenderOpenJoin(p.sender, joinCopy, &plain, &party, challenge), SEAL_OPENED);
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), JOIN);
    EXPECT_EQ(party, p.receiver->party);
    joinCopy = join;
    EXPECT_EQ(sealSenderOpenJoin(p.sender, joinCopy, &plain, &party, challenge), SEAL_DROPPED);
    EXPECT_EQ(p.sender->counts.replayed.load(), 1u);
    // Ties slot 3 to the party that joined. The reply and the later checks of who speaks for a
    // slot rest on this, so it comes before both.
    sealSenderBind(p.sender, 3, party);

    // The reply echoes the join's challenge: the receiver follows the session from then on.
    Bytes reply(JOIN_REPLY_SIZE, 0);
    reply[1] = uint8_t(MSG_JOIN_REPLY);
    uint8_t sealed[SEAL_REPLY_ENVELOPE];
    ASSERT_GT(sealSenderSealReply(p.sender, 3, reply.data(), reply.size(), challenge, sealed), 0);
    size_t len = 0;
    // Looks up the envelope just sealed by slot and challenge. The test goes on with these bytes
    // and not with its own output buffer, to show that the kept reply is complete.
    const uint8_t* kept = sealSenderKeptReply(p.sender, 3, challenge, &len);
    ASSERT_NE(kept, nullptr);
    // Copied because opening overwrites its buffer, and the kept bytes belong to the sender.
    Bytes sealedReply(kept, kept + len);
    SealExtra extra;
    ASSERT_EQ(sealReceiverOpen(p.receiver, sealedReply, true, &plain, &extra), SEAL_OPENED);
    // The echoed challenge alone commits the receiver here; no call to sealReceiverCommit is made.
    EXPECT_TRUE(extra.committed);
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), reply);
    EXPECT_TRUE(p.receiver->haveSession);
    EXPECT_EQ(p.receiver->session, session);

    Bytes ack = p.fromReceiver(ACK), ackCopy = ack;
    // Slot 4 has no party bound to it. The same ack opens for slot 3 just below, so a refusal on
    // the wrong slot must not use up its counter.
    EXPECT_EQ(sealSenderOpenFrom(p.sender, 4, ackCopy, &plain), SEAL_DROPPED); // not its slot
    ackCopy = ack;
    ASSERT_EQ(sealSenderOpenFrom(p.sender, 3, ackCopy, &plain), SEAL_OPENED);
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), ACK);
    ackCopy = ack;
    EXPECT_EQ(sealSenderOpenFrom(p.sender, 3, ackCopy, &plain), SEAL_DROPPED);
    // The bare ack begins with 0 and not with the marker, so it is counted as plain and not as an
    // envelope that failed to open.
    Bytes plainAck = ACK;
    EXPECT_EQ(sealSenderOpenFrom(p.sender, 3, plainAck, &plain), SEAL_DROPPED);
    EXPECT_EQ(p.sender->counts.plain.load(), 1u);

    // A new session: what was sealed under the old one is refused on both sides, a join of the
    // old session without an answer.
    ASSERT_EQ(sealSenderNewSession(p.sender), 0);
    // The receiver has not heard of the new session and still seals under the old one.
    Bytes oldAck = p.fromReceiver(ACK);
    EXPECT_EQ(sealSenderOpenFrom(p.sender, 3, oldAck, &plain), SEAL_DROPPED);
    EXPECT_EQ(p.sender->counts.otherSession.load(), 1u);
    Bytes oldJoin = p.joinFromReceiver(JOIN, session);
    // Unlike the discovery join at the start, which gave SEAL_OLD_SESSION, a join that names a
    // past session is dropped and counted.
    EXPECT_EQ(sealSenderOpenJoin(p.sender, oldJoin, &plain, &party, challenge), SEAL_DROPPED);
    EXPECT_EQ(p.sender->counts.otherSession.load(), 2u);
    // Only the increase is checked, so the result doesn't depend on what earlier steps have
    // counted.
    uint64_t before = p.receiver->counts.otherSession.load();
    Bytes newData = p.fromSender({0, 8, 2});
    EXPECT_EQ(sealReceiverOpen(p.receiver, newData, false, &plain), SEAL_DROPPED);
    EXPECT_EQ(p.receiver->counts.otherSession.load(), before + 1);
}

TEST(SealParties, AnotherKeyOpensNothing) {
    uint8_t other[SEAL_KEY_BYTES] = {7};
    Pair p;
    SealReceiver* stranger = sealReceiverNew(other);
    ASSERT_EQ(sealSenderNewSession(p.sender), 0);
    Bytes hi = p.announce(hello());
    std::span<uint8_t> plain;
    // Leave to follow a new session doesn't help: the announcement has to open under the
    // receiver's own key first.
    EXPECT_EQ(sealReceiverOpen(stranger, hi, true, &plain), SEAL_DROPPED);
    EXPECT_EQ(stranger->counts.unopened.load(), 1u);
    Bytes join(JOIN.size() + SEAL_CHALLENGE_BYTES + SEAL_OVERHEAD);
    ASSERT_GT(sealReceiverSealJoin(stranger, 0, JOIN.data(), JOIN.size(), join.data()), 0);
    uint64_t party;
    uint8_t challenge[SEAL_CHALLENGE_BYTES];
    // Dropped, whereas a discovery join under the right key gives SEAL_OLD_SESSION: a stranger
    // gets no answer.
    EXPECT_EQ(sealSenderOpenJoin(p.sender, join, &plain, &party, challenge), SEAL_DROPPED);
    EXPECT_EQ(p.sender->counts.unopened.load(), 1u);
    // A join that doesn't open takes no place in the sender's limited table of parties.
    EXPECT_EQ(p.sender->peerCount, 0);
    sealReceiverFree(stranger);
}

// The keyed-only kinds: what each adds comes off the end of its message; the abort's counters
// lie above any the ordinary key reaches; a kind of unknown number, or a kind whose message is too
// short for what it must carry, is dropped.
TEST(SealParties, KeyedOnlyKindsCarryLengthDigestAndAbort) {
    Pair p;
    ASSERT_EQ(sealSenderNewSession(p.sender), 0);
    EXPECT_GE(p.sender->abortKey.counter, SEAL_ABORT_COUNTER);
    // Takes any kind and any text, so it can also seal messages with a valid tag and a wrong
    // shape. The cast is needed because an iovec holds a pointer to non-const data.
    auto sealKind = [&](SealKey* k, uint8_t kind, const Bytes& plain) {
        Bytes out(plain.size() + SEAL_OVERHEAD);
        iovec piece{const_cast<uint8_t*>(plain.data()), plain.size()};
        EXPECT_EQ(sealGatheredKind(k, kind, &piece, 1, out.data()), ssize_t(out.size()));
        return out;
    };
    Bytes announce = hello();
    for (uint8_t b : {0, 0, 0, 0, 0x01, 0x31, 0x2D, 0x00}) // 20 000 000
        announce.push_back(b);
    for (uint8_t b : {0, 0, 1, 0x8C, 0xBA, 0x1B, 0x2C, 0x00}) // a clock
        announce.push_back(b);
    Bytes hi = sealKind(&p.sender->own, SEAL_KIND_ANNOUNCE, announce);
    std::span<uint8_t> plain;
    SealExtra extra;
    ASSERT_EQ(sealReceiverOpen(p.receiver, hi, true, &plain, &extra), SEAL_CANDIDATE);
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), hello());
    EXPECT_EQ(extra.kind, SEAL_KIND_ANNOUNCE);
    EXPECT_EQ(extra.streamLength, 20000000u);
    EXPECT_EQ(extra.clockMs, 0x18CBA1B2C00u);
    // Follows the candidate directly, without the join and reply of the test above.
    ASSERT_TRUE(sealReceiverCommit(p.receiver, sealSenderSession(p.sender)));

    // A whole end message followed by 32 digest bytes counting from 0 to 31, so the first and the
    // last show that the digest was cut at the right place.
    Bytes end(ACK_REQUEST_SIZE, 0);
    end[1] = uint8_t(MSG_ACK_REQUEST);
    for (int i = 0; i < 32; i++)
        end.push_back(uint8_t(i));
    Bytes sealedEnd = sealKind(&p.sender->own, SEAL_KIND_END, end);
    ASSERT_EQ(sealReceiverOpen(p.receiver, sealedEnd, false, &plain, &extra), SEAL_OPENED);
    EXPECT_EQ(plain.size(), ACK_REQUEST_SIZE);
    EXPECT_EQ(extra.digest[0], 0);
    EXPECT_EQ(extra.digest[31], 31);

    Bytes abort = sealKind(&p.sender->abortKey, SEAL_KIND_ABORT, {SEAL_ABORT_KEY_Q});
    ASSERT_EQ(sealReceiverOpen(p.receiver, abort, false, &plain, &extra), SEAL_OPENED);
    EXPECT_EQ(extra.kind, SEAL_KIND_ABORT);
    EXPECT_STREQ(sealAbortText(extra.abortReason), "the key q");
    EXPECT_TRUE(plain.empty());
    // After the abort's high counter the ordinary key's next message counts as too old: the
    // receiver has stopped by then anyway.
    Bytes late = p.fromSender(ACK);
    EXPECT_EQ(sealReceiverOpen(p.receiver, late, false, &plain, &extra), SEAL_DROPPED);

    // The malformed envelopes below use the abort key, whose counters are still new to the
    // receiver. Under the ordinary key they would be dropped as too old and their shape would
    // never matter.
    uint64_t unopened = p.receiver->counts.unopened.load();
    Bytes shortEnd = sealKind(&p.sender->abortKey, SEAL_KIND_END, {1, 2, 3});
    EXPECT_EQ(sealReceiverOpen(p.receiver, shortEnd, false, &plain, &extra), SEAL_DROPPED);
    // An abort is exactly one byte: two are refused just as an end that is too short is.
    Bytes longAbort = sealKind(&p.sender->abortKey, SEAL_KIND_ABORT, {1, 2});
    EXPECT_EQ(sealReceiverOpen(p.receiver, longAbort, false, &plain, &extra), SEAL_DROPPED);
    // Both envelopes are genuine, yet a wrong length is counted together with those that fail to
    // open.
    EXPECT_EQ(p.receiver->counts.unopened.load(), unopened + 2);
    Bytes unknown = sealKind(&p.sender->abortKey, 9, {1});
    EXPECT_EQ(sealReceiverOpen(p.receiver, unknown, false, &plain, &extra), SEAL_DROPPED);
}
