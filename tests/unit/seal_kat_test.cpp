// Known answers: with a fixed pre-shared key, session, parties and counters, the derived keys
// and the envelope of every kind the programs send are exactly the bytes below. They were
// computed once outside this project (HKDF-SHA256 and AES-256-GCM of another library) and are
// written in docs/keyed-mode.md: a change made alike to both ends, which every peer-to-peer test
// passes, fails here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "seal/seal.h"
#include "seal/seal_internal.h"

using Bytes = std::vector<uint8_t>;

// Reads two hex digits per byte, high digit first, so "b701" becomes the bytes b7 and 01. The
// length is halved rounding down, so the table strings need an even number of digits. An empty
// string gives an empty vector.
static Bytes fromHex(const std::string& hex) {
    Bytes out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// Writes lower-case digits only. The tests compare its result as text with the tables, so the
// expected strings have to be lower case too.
static std::string toHex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// 64 digits for 32 bytes that count up from 00 to 1f, so a swapped or shifted byte would change
// the derived keys. Changing this or either number below makes all the known bytes wrong at once.
static const char KAT_PSK[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Its eight bytes all differ, so the byte order is visible: bytes 4 to 11 of each header below
// read 0123456789abcdef, high byte first.
constexpr uint64_t KAT_SESSION = 0x0123456789abcdef;
constexpr uint64_t KAT_RECEIVER = 0xfedcba9876543210;

static Bytes katPsk() {
    return fromHex(KAT_PSK);
}

// Both rows share the pre-shared key and the session and differ in the party alone, so they also
// show that the party goes into the derivation.
TEST(SealKnownAnswers, DerivedKeysOfTheSenderAndOfAReceiver) {
    struct Case {
        uint64_t party;
        const char* key;
    } cases[] = {
        {SEAL_SENDER_PARTY, "0fe942515931e722215adb0c252f2cebb47b0fe301a3a4537967ed073b0aed82"},
        {KAT_RECEIVER, "07e25fffde2c60b8f222282a24ca1d89c68cbe783855de6eb2876975a99de94c"},
    };
    Bytes psk = katPsk();
    for (const Case& c : cases) {
        uint8_t key[SEAL_KEY_BYTES] = {};
        // An assertion, not an expectation: after a failed derivation the key buffer holds nothing
        // worth comparing.
        ASSERT_EQ(sealDeriveBytes(psk.data(), KAT_SESSION, c.party, key), 0);
        EXPECT_EQ(toHex(key, sizeof key), c.key) << "party " << c.party;
    }
}

// One envelope per kind, sealed from the pieces the programs gather for it.
struct KnownEnvelope {
    const char* name;
    uint64_t party;
    // Third byte of the header: 00 for a message, 02 for the end, 07 for a decline.
    uint8_t kind;
    // Written high byte first as the last eight bytes of the header, so counter 7 ends it in 07.
    uint64_t counter;
    // Kept apart because sealing takes gathered pieces. In the END and ANNOUNCE rows the first
    // piece is what the receiver layer hands back as the plain message, and the later ones are
    // what it takes off the end.
    std::vector<const char*> pieces; // the plain message as the programs gather it
    // 28 bytes in hex: marker, version, kind and a reserved zero, then session, party and counter
    // of eight bytes each.
    const char* header;
    // As long as the joined pieces, since GCM adds no padding: 16 + 43 = 59 bytes for the data
    // block.
    const char* ciphertext;
    const char* tag;
};

// Built on the first call and kept until the program ends, so references into it stay valid for
// known() and its callers. The sender's rows used in the last test have counters 0, 7, 8 and then
// the abort's, which lets one receiver accept them in that order.
static const std::vector<KnownEnvelope>& knownEnvelopes() {
    static const std::vector<KnownEnvelope> table = {
        {"MESSAGE: data block 3 of slice 5, 43 bytes",
         SEAL_SENDER_PARTY,
         SEAL_KIND_MESSAGE,
         7,
         {"00080000000000050003000000005840",
          "54686520717569636b2062726f776e20666f78206a756d7073206f76657220746865206c617a7920646f67"},
         "b70100000123456789abcdef00000000000000000000000000000007",
         "74e8bc502001bfdd738e61f8ec4b0f0dedebeed8dd777ffc702f16b086bab0a027e3ad9f6a584319e5da3d204e"
         "00197d1739774f5f62cdbb1789eb",
         "26c294b371b7e80d50fa84180d180092"},
        {"END: the empty end slice 6, then the digest",
         SEAL_SENDER_PARTY,
         SEAL_KIND_END,
         8,
         {"0006000000000006000000000000000000000000000000000000000000000000000000000000000000000000"
          "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
          "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
          "000000000000000000000000",
          "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
         "b70102000123456789abcdef00000000000000000000000000000008",
         "b7412a2e8f267d78e42c446a1c192070856b5bca46dcfe05a5378ef1567ca179dca6d4e54d7613e14b624043"
         "d7184ff64f065a52a39a61cddac08131d64a373aa5042f07c355c3e1a64d29f0e5f3f79a54faeddee2d33500"
         "76dd08225280c4a20a49fc602f95f6c4df12390eae4fb74d8f67acba3458761ba2fd47f99c4a91e45b2cbe6a"
         "438ee954409082ce12c73172c5a3e66de936c7a51c256b6f76f21cdbc26cf2581136360c6f58014ef990a791",
         "b57ef767a336163db8f62e7c93442234"},
        {"ABORT: interrupted, at the abort key's first counter",
         SEAL_SENDER_PARTY,
         SEAL_KIND_ABORT,
         SEAL_ABORT_COUNTER,
         {"01"},
         "b70103000123456789abcdef00000000000000008000000000000000",
         "32",
         "1f6788f71e78dab3a73e1e0e7fa30abf"},
        {"JOIN: the receiver's first envelope, with its challenge",
         KAT_RECEIVER,
         SEAL_KIND_JOIN,
         0,
         {"000300000000000902000000", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
         "b70104000123456789abcdeffedcba98765432100000000000000000",
         "41be837ee2e80c30998c1c7386727bfa97f9ce2d9d1563101505779d",
         "6a719fe6f2879388765dc48a7bb9a53b"},
        {"REPLY: slot 2, echoing the join's challenge",
         SEAL_SENDER_PARTY,
         SEAL_KIND_REPLY,
         1,
         {"00070000000000020000058400000009ef4d0101000000000000000000000000",
          "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
         "b70105000123456789abcdef00000000000000000000000000000001",
         "9384a101f2842f085bf5dc157b381f88879798504e8d74499303e7d622d8fbd39f1d4f02baf3d46beaf5ad36"
         "91c86042",
         "3dfddd32daa79aaba430a993f2467a3c"},
        {"ANNOUNCE: hello, 1 GB, clock 2026-01-01",
         SEAL_SENDER_PARTY,
         SEAL_KIND_ANNOUNCE,
         0,
         {"0500000000000009ef4d010100000000000000000000000005840000", "000000003b9aca00",
          "0000019b76daa800"},
         "b70106000123456789abcdef00000000000000000000000000000000",
         "0c78a26609355df74e342d72f5f961eab27d169561a6022d1294ec2430a82c691609990e08f49cc7508d9a47",
         "2b9e0877d8168bf97ca28f7911c98c8f"},
        {"DECLINE: no room, 52 MB free for 200 MB",
         KAT_RECEIVER,
         SEAL_KIND_DECLINE,
         1,
         {"0004", "010000000000000003197500000000000bebc200"},
         "b70107000123456789abcdeffedcba98765432100000000000000001",
         "76404dc9b020054ea7eccb9235a259c94e1fbe0af37d",
         "9cfca461ed8ffcbf89e885cb564ebea5"},
    };
    return table;
}

// Joins the pieces in order without separators, which is what an opened envelope has to contain.
static Bytes plainOf(const KnownEnvelope& e) {
    Bytes plain;
    for (const char* piece : e.pieces) {
        Bytes b = fromHex(piece);
        plain.insert(plain.end(), b.begin(), b.end());
    }
    return plain;
}

// Builds a new buffer on each call. Opening decrypts in place, so every attempt needs its own
// copy.
static Bytes envelopeOf(const KnownEnvelope& e) {
    return fromHex(std::string(e.header) + e.ciphertext + e.tag);
}

TEST(SealKnownAnswers, EveryKindSealsToItsKnownBytes) {
    Bytes psk = katPsk();
    for (const KnownEnvelope& e : knownEnvelopes()) {
        SCOPED_TRACE(e.name);
        std::vector<Bytes> pieces;
        std::vector<iovec> gathered;
        for (const char* piece : e.pieces)
            pieces.push_back(fromHex(piece));
        // The iovecs only point into the buffers in pieces, which therefore have to live until the
        // seal call returns.
        for (Bytes& p : pieces)
            gathered.push_back(iovec{p.data(), p.size()});
        SealKey k{};
        ASSERT_EQ(sealKeyDerive(&k, psk.data(), KAT_SESSION, e.party, false), 0);
        // Puts the key at the row's counter before sealing. The counter enters both the header and
        // the nonce, so any other value would change every part of the envelope.
        k.counter = e.counter;
        // Room for header, text and tag: the one-byte abort takes 28 + 1 + 16 = 45 bytes.
        Bytes out(plainOf(e).size() + SEAL_OVERHEAD);
        ssize_t n = sealGatheredKind(&k, e.kind, gathered.data(), int(gathered.size()), out.data());
        ASSERT_EQ(n, ssize_t(out.size()));
        size_t body = out.size() - SEAL_OVERHEAD;
        // The three parts are compared apart to narrow down a failure. A wrong key or nonce
        // changes ciphertext and tag, while wrong associated data changes the tag alone.
        EXPECT_EQ(toHex(out.data(), SEAL_HEADER_SIZE), e.header);
        EXPECT_EQ(toHex(out.data() + SEAL_HEADER_SIZE, body), e.ciphertext);
        EXPECT_EQ(toHex(out.data() + SEAL_HEADER_SIZE + body, SEAL_TAG_SIZE), e.tag);
        sealKeyFree(&k);
    }
}

// The known bytes open to their plain message; one bit changed anywhere (header as associated
// data, counter as nonce, ciphertext, tag) and they do not.
TEST(SealKnownAnswers, KnownEnvelopesOpenAndNoAlteredBitDoes) {
    Bytes psk = katPsk();
    for (const KnownEnvelope& e : knownEnvelopes()) {
        SCOPED_TRACE(e.name);
        SealKey k{};
        ASSERT_EQ(sealKeyDerive(&k, psk.data(), KAT_SESSION, e.party, true), 0);
        Bytes env = envelopeOf(e);
        Bytes plain = plainOf(e);
        ASSERT_EQ(sealOpen(&k, env), ssize_t(plain.size()));
        // The plain text now stands where the ciphertext was, between an untouched header length
        // and the tag.
        EXPECT_EQ(Bytes(env.begin() + SEAL_HEADER_SIZE, env.end() - SEAL_TAG_SIZE), plain);
        // Offsets are worked out from each envelope's size. In the one-byte abort the first and
        // last ciphertext byte are both byte 28, but the different bits still make two cases.
        struct Flip {
            const char* where;
            size_t byte;
            uint8_t bit;
        } flips[] = {
            {"reserved header byte", 3, 0x01},
            {"counter", SEAL_HEADER_SIZE - 1, 0x80},
            {"first ciphertext byte", SEAL_HEADER_SIZE, 0x01},
            {"last ciphertext byte", env.size() - SEAL_TAG_SIZE - 1, 0x40},
            {"tag", env.size() - 1, 0x01},
        };
        for (const Flip& f : flips) {
            // Starts again from the known bytes, so exactly one bit is wrong in each attempt.
            Bytes altered = envelopeOf(e);
            altered[f.byte] ^= f.bit;
            EXPECT_EQ(sealOpen(&k, altered), -1) << f.where;
        }
        sealKeyFree(&k);
    }
}

// Each kind has one row in the table, so the first match is the only one.
static const KnownEnvelope& known(uint8_t kind) {
    for (const KnownEnvelope& e : knownEnvelopes())
        if (e.kind == kind)
            return e;
    // A kind without a row ends the test program, as there is no envelope a reference could be
    // returned to.
    abort();
}

// The receiver's layer reads what each of the sender's kinds adds at the offsets the known bytes
// put it: the announced length and clock, the digest after the end, the abort's reason.
TEST(SealKnownAnswers, ReceiverLayerReadsWhatTheKnownEnvelopesCarry) {
    Bytes psk = katPsk();
    SealReceiver* r = sealReceiverNew(psk.data());
    ASSERT_NE(r, nullptr);
    std::span<uint8_t> plain;
    SealExtra extra{};
    Bytes announce = envelopeOf(known(SEAL_KIND_ANNOUNCE));
    ASSERT_EQ(sealReceiverOpen(r, announce, true, &plain, &extra, 0x0100007f), SEAL_CANDIDATE);
    // Only the first piece is left: the 16 bytes of length and clock have been taken off the end.
    EXPECT_EQ(toHex(plain.data(), plain.size()), known(SEAL_KIND_ANNOUNCE).pieces[0]);
    // The second piece, 3b9aca00 in hex, is 1 000 000 000.
    EXPECT_EQ(extra.streamLength, 1000000000u);
    EXPECT_EQ(extra.clockMs, 1767225600000u);
    // The announcement only made the session a candidate. The envelopes below are opened without
    // leave to follow a new session, so the receiver has to be committed to this one first.
    ASSERT_TRUE(sealReceiverCommit(r, KAT_SESSION));

    Bytes data = envelopeOf(known(SEAL_KIND_MESSAGE));
    ASSERT_EQ(sealReceiverOpen(r, data, false, &plain, &extra), SEAL_OPENED);
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), plainOf(known(SEAL_KIND_MESSAGE)));
    Bytes end = envelopeOf(known(SEAL_KIND_END));
    ASSERT_EQ(sealReceiverOpen(r, end, false, &plain, &extra), SEAL_OPENED);
    EXPECT_EQ(toHex(plain.data(), plain.size()), known(SEAL_KIND_END).pieces[0]);
    EXPECT_EQ(toHex(extra.digest, SEAL_DIGEST_BYTES), known(SEAL_KIND_END).pieces[1]);
    // Opened last because its counter is far above the others, which would then count as too old.
    Bytes abort = envelopeOf(known(SEAL_KIND_ABORT));
    ASSERT_EQ(sealReceiverOpen(r, abort, false, &plain, &extra), SEAL_OPENED);
    EXPECT_EQ(extra.kind, SEAL_KIND_ABORT);
    EXPECT_EQ(extra.abortReason, SEAL_ABORT_INTERRUPTED);
    // The abort's single byte is its reason, so nothing is left as a message.
    EXPECT_TRUE(plain.empty());
    sealReceiverFree(r);
}
