// Keys: the derivation gives the bytes of libcrypto's own HKDF-SHA256 whatever the order of
// sessions, parties and keys asked for, and key files that cannot be trusted are refused at once
// with a line that names the file and the fix.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "seal/seal.h"
#include "support/lab.h"

using Bytes = std::vector<uint8_t>;

// libcrypto's one-shot HKDF-SHA256 with the documented salt and info.
static Bytes referenceKey(const uint8_t psk[SEAL_KEY_BYTES], uint64_t session, uint64_t party) {
    uint8_t salt[8];
    putBig64(salt, session);
    std::string label = "brolvane keyed mode v1 party";
    Bytes info(label.begin(), label.end());
    info.resize(label.size() + 8);
    putBig64(info.data() + label.size(), party);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(psk),
                                          SEAL_KEY_BYTES),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, sizeof salt),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes key(SEAL_KEY_BYTES);
    EXPECT_GT(EVP_KDF_derive(ctx, key.data(), key.size(), params), 0);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return key;
}

// The envelope of `plain` under `key` with the given header fields and counter 0, sealed by
// libcrypto directly: what sealMessage must produce under the derived key.
static Bytes referenceEnvelope(const Bytes& key, uint64_t session, uint64_t party,
                               const Bytes& plain) {
    Bytes env(SEAL_HEADER_SIZE + plain.size() + SEAL_TAG_SIZE);
    env[0] = SEAL_MARKER;
    env[1] = SEAL_VERSION;
    putBig64(&env[4], session);
    putBig64(&env[12], party);
    uint8_t nonce[12] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EXPECT_GT(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce), 0);
    EXPECT_GT(EVP_EncryptUpdate(ctx, nullptr, &len, env.data(), int(SEAL_HEADER_SIZE)), 0);
    EXPECT_GT(EVP_EncryptUpdate(ctx, &env[SEAL_HEADER_SIZE], &len, plain.data(), int(plain.size())),
              0);
    EXPECT_GT(EVP_EncryptFinal_ex(ctx, &env[SEAL_HEADER_SIZE + plain.size()], &len), 0);
    EXPECT_GT(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(SEAL_TAG_SIZE),
                                  &env[SEAL_HEADER_SIZE + plain.size()]),
              0);
    EVP_CIPHER_CTX_free(ctx);
    return env;
}

// Sessions and parties in an order that revisits kept sessions, drops them for more sessions
// than are kept, and switches between two keys under one session; one key record re-keyed from
// sealing to opening and back in place.
TEST(SealKeys, DerivationMatchesLibcryptoHkdf) {
    const uint8_t pskA[SEAL_KEY_BYTES] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
    const uint8_t pskB[SEAL_KEY_BYTES] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10, 1};
    struct Case {
        const uint8_t* psk;
        uint64_t session;
        uint64_t party;
        bool opening;
    };
    std::vector<Case> cases = {
        {pskA, 0, 1, true},
        {pskA, 0x0123456789abcdef, SEAL_SENDER_PARTY, false},
        {pskA, 0x0123456789abcdef, 0xffffffffffffffff, true},
        {pskB, 0x0123456789abcdef, 0xffffffffffffffff, true},
        {pskA, 0, 2, false},
    };
    for (uint64_t s = 1; s <= 12; s++)
        cases.push_back({s % 2 ? pskA : pskB, s << 40, s, s % 3 == 0});
    cases.push_back({pskA, 0x0123456789abcdef, 7, true});
    cases.push_back({pskA, 0, 3, true});
    cases.push_back({pskB, 0x0123456789abcdef, 7, false});

    const Bytes plain = {0, 3, 0, 0, 0, 9, 0, 0, 0, 0, 0, 42};
    SealKey reused{};
    for (const Case& c : cases) {
        SCOPED_TRACE("session " + std::to_string(c.session) + " party " + std::to_string(c.party));
        Bytes expected =
            referenceEnvelope(referenceKey(c.psk, c.session, c.party), c.session, c.party, plain);
        SealKey fresh{};
        for (SealKey* k : {&fresh, &reused}) {
            ASSERT_EQ(sealKeyDerive(k, c.psk, c.session, c.party, c.opening), 0);
            Bytes env = expected;
            if (c.opening) {
                ASSERT_EQ(sealOpen(k, env), ssize_t(plain.size()));
                EXPECT_EQ(Bytes(env.begin() + SEAL_HEADER_SIZE, env.end() - SEAL_TAG_SIZE), plain);
            } else {
                k->counter = 0;
                Bytes out(expected.size());
                ASSERT_EQ(sealMessage(k, plain.data(), plain.size(), out.data()),
                          ssize_t(out.size()));
                EXPECT_EQ(out, expected);
            }
        }
        sealKeyFree(&fresh);
    }
    sealKeyFree(&reused);
}

// Keys derived on two threads at once, each under a key of its own, stay libcrypto's.
TEST(SealKeys, DerivationOnTwoThreadsAtOnce) {
    std::atomic<int> wrong{0};
    auto derive = [&](uint8_t seed) {
        uint8_t psk[SEAL_KEY_BYTES] = {seed, 1, 2, 3};
        const Bytes plain = {1, 2, 3};
        SealKey k{};
        for (uint64_t i = 0; i < 300; i++) {
            uint64_t session = i % 5 == 0 ? 0 : seed * 1000 + i % 11;
            Bytes env = referenceEnvelope(referenceKey(psk, session, i), session, i, plain);
            if (sealKeyDerive(&k, psk, session, i, true) < 0 || sealOpen(&k, env) != 3)
                wrong++;
        }
        sealKeyFree(&k);
    };
    std::thread a(derive, 11), b(derive, 12);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The sender's table of parties full to its limit: every party's later envelopes open under its
// own key, its old ones count as replays, one party more is refused, and a new session starts
// the table empty.
TEST(SealKeys, SenderKnowsEveryAdmittedParty) {
    const uint8_t psk[SEAL_KEY_BYTES] = {0x42, 0x17};
    SealSender* s = sealSenderNew(psk);
    ASSERT_EQ(sealSenderNewSession(s), 0);
    // A keyed join: the plain join, then the receiver's challenge.
    Bytes join = {0, 3, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < SEAL_CHALLENGE_BYTES; i++)
        join.push_back(uint8_t(i + 1));
    auto joinOf = [&](uint64_t party, uint64_t counter) {
        SealKey k{};
        EXPECT_EQ(sealKeyDerive(&k, psk, sealSenderSession(s), party, false), 0);
        k.counter = counter;
        Bytes env(join.size() + SEAL_OVERHEAD);
        iovec piece{const_cast<uint8_t*>(join.data()), join.size()};
        EXPECT_EQ(sealGatheredKind(&k, SEAL_KIND_JOIN, &piece, 1, env.data()), ssize_t(env.size()));
        sealKeyFree(&k);
        return env;
    };
    std::vector<uint64_t> parties(SEAL_MAX_PEERS + 1);
    for (uint64_t& p : parties)
        while (p == 0)
            ASSERT_EQ(sealRandom(&p, sizeof p), 0);
    std::vector<Bytes> first;
    std::span<uint8_t> plain;
    uint64_t opened = 0;
    uint8_t challenge[SEAL_CHALLENGE_BYTES];
    for (int i = 0; i < SEAL_MAX_PEERS; i++) {
        first.push_back(joinOf(parties[i], 0));
        Bytes env = first.back();
        ASSERT_EQ(sealSenderOpenJoin(s, env, &plain, &opened, challenge), SEAL_OPENED) << i;
    }
    Bytes extra = joinOf(parties[SEAL_MAX_PEERS], 0);
    EXPECT_EQ(sealSenderOpenJoin(s, extra, &plain, &opened, challenge), SEAL_DROPPED);
    EXPECT_EQ(s->peerCount, SEAL_MAX_PEERS);
    for (int i = 0; i < SEAL_MAX_PEERS; i++) {
        SCOPED_TRACE(i);
        Bytes again = joinOf(parties[i], 1);
        ASSERT_EQ(sealSenderOpenJoin(s, again, &plain, &opened, challenge), SEAL_OPENED);
        EXPECT_EQ(opened, parties[i]);
        ASSERT_EQ(sealSenderOpenJoin(s, first[i], &plain, &opened, challenge), SEAL_DROPPED);
    }
    EXPECT_EQ(s->counts.replayed.load(), uint64_t(SEAL_MAX_PEERS));
    EXPECT_EQ(s->peerCount, SEAL_MAX_PEERS);
    sealSenderBind(s, 7, parties[1234]);
    EXPECT_TRUE(sealSenderSpeaksFor(s, 7, parties[1234]));

    ASSERT_EQ(sealSenderNewSession(s), 0);
    Bytes fresh = joinOf(parties[1234], 0);
    ASSERT_EQ(sealSenderOpenJoin(s, fresh, &plain, &opened, challenge), SEAL_OPENED);
    EXPECT_EQ(s->peerCount, 1);
    sealSenderFree(s);
}

// ---- Key files ----

static const std::string GOOD =
    "c0ffee00112233445566778899aabbccddeeff0123456789abcdef0011223344\n";

static uid_t nobodyUid() {
    passwd* pw = getpwnam("nobody");
    return pw ? pw->pw_uid : 65534;
}

struct Loaded {
    int result;
    std::string why;
    bool blocked;
};

// Loads the key file on a thread of its own; a load still waiting after 5 s is released by
// opening the path for writing (what a blocked open of a named pipe waits for) and reported.
static Loaded loadBounded(const std::string& path) {
    Loaded r{-1, "", false};
    std::atomic<bool> done{false};
    char why[1024] = "";
    uint8_t key[SEAL_KEY_BYTES];
    std::thread t([&] {
        r.result = sealLoadKeyFile(path.c_str(), key, why, sizeof why);
        done = true;
    });
    int64_t until = monotonicMs() + 5000;
    while (!done && monotonicMs() < until)
        usleep(1000);
    if (!done) {
        r.blocked = true;
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
    }
    t.join();
    r.why = why;
    return r;
}

TEST(SealKeys, KeyFilesThatCannotBeTrustedAreRefused) {
    ASSERT_EQ(geteuid(), 0u) << "the owner cases need root";
    struct Case {
        const char* what;
        // Makes the file at path (a scratch path next to it is `other`).
        std::function<void(const std::string& path, const std::string& other)> make;
        std::vector<std::string> says; // empty: accepted
    } cases[] = {
        {"good", [](auto& p, auto&) { writeFile(p, GOOD, 0600); }, {}},
        {"symlink to a good file",
         [](auto& p, auto& o) {
             writeFile(o, GOOD, 0600);
             ASSERT_EQ(symlink(o.c_str(), p.c_str()), 0);
         },
         {}},
        {"named pipe",
         [](auto& p, auto&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         {"is a named pipe, not a regular file", "--new-key"}},
        {"symlink to a named pipe",
         [](auto& p, auto& o) {
             ASSERT_EQ(mkfifo(o.c_str(), 0600), 0);
             ASSERT_EQ(symlink(o.c_str(), p.c_str()), 0);
         },
         {"is a named pipe"}},
        {"directory",
         [](auto& p, auto&) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
         {"is a directory, not a regular file"}},
        {"character device", nullptr, {"is a character device, not a regular file"}},
        {"owned by another user",
         [](auto& p, auto&) {
             writeFile(p, GOOD, 0600);
             ASSERT_EQ(chown(p.c_str(), nobodyUid(), 0), 0);
         },
         {"is owned by another user (", "who could replace the key", "chown root "}},
        {"symlink to a file owned by another user",
         [](auto& p, auto& o) {
             writeFile(o, GOOD, 0600);
             ASSERT_EQ(chown(o.c_str(), nobodyUid(), 0), 0);
             ASSERT_EQ(symlink(o.c_str(), p.c_str()), 0);
         },
         {"is owned by another user", "chown root "}},
        {"group readable",
         [](auto& p, auto&) { writeFile(p, GOOD, 0640); },
         {"mode 640", "chmod 600 "}},
        {"all zero",
         [](auto& p, auto&) { writeFile(p, std::string(64, '0') + "\n", 0600); },
         {"one byte repeated (00)", "anyone can guess", "--new-key"}},
        {"one byte repeated",
         [](auto& p, auto&) { writeFile(p, std::string(64, 'A') + "\n", 0400); },
         {"one byte repeated (aa)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = tempPath("key"), other = tempPath("target");
        if (c.make)
            c.make(path, other);
        else
            path = "/dev/null";
        if (HasFatalFailure())
            return;
        int64_t start = monotonicMs();
        Loaded r = loadBounded(path);
        EXPECT_FALSE(r.blocked) << "the load waited for a writer";
        EXPECT_LT(monotonicMs() - start, 2000);
        if (c.says.empty()) {
            EXPECT_EQ(r.result, 0) << r.why;
        } else {
            EXPECT_EQ(r.result, -1);
            EXPECT_EQ(r.why.find('\n'), std::string::npos) << r.why;
            EXPECT_NE(r.why.find("key file " + path + " "), std::string::npos) << r.why;
            for (const std::string& text : c.says)
                EXPECT_NE(r.why.find(text), std::string::npos) << r.why;
        }
        rmdir(path.c_str());
    }
}
