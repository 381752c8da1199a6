// CPU a keyed sender spends on one forged datagram during admission: envelopes that no key holder
// sealed, handed straight to the sender's open functions (no sockets), beside libcrypto's bare
// AES-256-GCM open of an envelope of the same size. One iteration is one datagram.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <string.h>

#include <vector>

#include "protocol/protocol.h"
#include "seal/seal.h"

// The kind a join travels in, and what follows the plain join inside it: what admission opens.
// A forged envelope of any other kind is dropped from its header and would measure nothing.
constexpr uint8_t JOIN_KIND = SEAL_KIND_JOIN;
constexpr size_t JOIN_TRAILER = SEAL_CHALLENGE_BYTES;
constexpr size_t JOIN_ENVELOPE = JOIN_SIZE + JOIN_TRAILER + SEAL_OVERHEAD;

static const uint8_t PSK[SEAL_KEY_BYTES] = {0x5c, 0x11, 0xa7, 0x03, 0x9e, 0x42, 0x6b, 0xd0,
                                            0x17, 0xc4, 0x88, 0x2f, 0x61, 0xb3, 0x0a, 0xe9};

// An envelope as a host without the key makes it: a well-formed header, then bytes of its own
// choice where the sealed message and the tag belong.
static std::vector<uint8_t> forged(size_t size, uint64_t session, uint64_t party) {
    std::vector<uint8_t> env(size);
    for (size_t i = 0; i < size; i++)
        env[i] = uint8_t(i * 131 + 7);
    env[0] = SEAL_MARKER;
    env[1] = SEAL_VERSION;
    env[2] = JOIN_KIND;
    env[3] = 0;
    putBig64(&env[4], session);
    putBig64(&env[12], party);
    putBig64(&env[20], 1);
    return env;
}

// Admits `count` parties (ids 1 ..) into the session with joins sealed under their own keys.
static bool admit(SealSender* s, int count) {
    static const uint8_t join[JOIN_SIZE + JOIN_TRAILER] = {0, MSG_JOIN, 0, 0, 0, 9};
    for (int i = 0; i < count; i++) {
        SealKey k{};
        uint8_t env[JOIN_ENVELOPE];
        iovec piece{const_cast<uint8_t*>(join), sizeof join};
        if (sealKeyDerive(&k, PSK, sealSenderSession(s), uint64_t(i + 1), false) < 0 ||
            sealGatheredKind(&k, JOIN_KIND, &piece, 1, env) != ssize_t(sizeof env))
            return false;
        sealKeyFree(&k);
        std::span<uint8_t> plain;
        uint64_t party;
        uint8_t challenge[SEAL_CHALLENGE_BYTES];
        if (sealSenderOpenJoin(s, env, &plain, &party, challenge) != SEAL_OPENED)
            return false;
    }
    return true;
}

enum Forgery { NEW_PARTY, KNOWN_PARTY, DISCOVERY_NEW_PARTY, OTHER_SESSION_NEW_PARTY };

// state.range(0): datagram size; state.range(1): parties admitted before the flood.
static void forgedFlood(benchmark::State& state, Forgery what) {
    size_t size = size_t(state.range(0));
    int admitted = int(state.range(1));
    SealSender* s = sealSenderNew(PSK);
    if (sealSenderNewSession(s) < 0 || !admit(s, admitted)) {
        state.SkipWithError("could not set up a session");
        sealSenderFree(s);
        return;
    }
    uint64_t session = what == DISCOVERY_NEW_PARTY       ? 0
                       : what == OTHER_SESSION_NEW_PARTY ? sealSenderSession(s) ^ 0x5a5a
                                                         : sealSenderSession(s);
    std::vector<uint8_t> env = forged(size, session, what == KNOWN_PARTY ? 1 : 1u << 20);
    uint64_t party = 1u << 20;
    uint64_t before =
        what == OTHER_SESSION_NEW_PARTY ? sealDropped(&s->counts) : s->counts.unopened.load();
    std::span<uint8_t> plain;
    uint64_t opener = 0;
    uint8_t challenge[SEAL_CHALLENGE_BYTES];
    for (auto _ : state) {
        if (what != KNOWN_PARTY)
            putBig64(&env[12], ++party);
        // Sessions nobody runs, each named once: nothing about them can be kept.
        if (what == OTHER_SESSION_NEW_PARTY)
            putBig64(&env[4], session + party);
        int r = sealSenderOpenJoin(s, env, &plain, &opener, challenge);
        benchmark::DoNotOptimize(r);
    }
    // Each forged datagram of the running sessions must have been dropped because it did not
    // open: a drop from the header alone would make the figure meaningless. Other sessions may
    // be refused from the header.
    uint64_t dropped = what == OTHER_SESSION_NEW_PARTY ? sealDropped(&s->counts) - before
                                                       : s->counts.unopened.load() - before;
    if (dropped != uint64_t(state.iterations()) || s->peerCount != admitted)
        state.SkipWithError("a forged datagram was not refused by a failed open");
    state.SetItemsProcessed(int64_t(state.iterations()));
    sealSenderFree(s);
}

static void BM_ForgedNewParty(benchmark::State& state) {
    forgedFlood(state, NEW_PARTY);
}
static void BM_ForgedKnownParty(benchmark::State& state) {
    forgedFlood(state, KNOWN_PARTY);
}
static void BM_ForgedDiscoveryNewParty(benchmark::State& state) {
    forgedFlood(state, DISCOVERY_NEW_PARTY);
}
static void BM_ForgedOtherSessionNewParty(benchmark::State& state) {
    forgedFlood(state, OTHER_SESSION_NEW_PARTY);
}

// The floor: libcrypto's AES-256-GCM open of a forged envelope of the same size under a key
// that is already set up (nonce, associated data, decryption, tag check).
static void BM_RawGcmOpen(benchmark::State& state) {
    size_t size = size_t(state.range(0));
    std::vector<uint8_t> env = forged(size, 1, 1);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint8_t key[32] = {1};
    if (EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr) <= 0) {
        state.SkipWithError("no AES-256-GCM");
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    int body = int(size - SEAL_OVERHEAD);
    uint8_t* text = env.data() + SEAL_HEADER_SIZE;
    uint8_t nonce[12] = {};
    int opened = 0;
    for (auto _ : state) {
        int len = 0;
        opened +=
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) > 0 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, env.data(), int(SEAL_HEADER_SIZE)) > 0 &&
            EVP_DecryptUpdate(ctx, text, &len, text, body) > 0 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(SEAL_TAG_SIZE), text + body) > 0 &&
            EVP_DecryptFinal_ex(ctx, text + body, &len) > 0;
    }
    if (opened != 0)
        state.SkipWithError("a forged envelope opened");
    state.SetItemsProcessed(int64_t(state.iterations()));
    EVP_CIPHER_CTX_free(ctx);
}

// Sizes: a join, and the largest datagram of one packet. Parties admitted: one, and a full
// house of a thousand receivers.
#define FORGED_ARGS                                                                                \
    ArgsProduct({{int64_t(JOIN_ENVELOPE), int64_t(SEAL_MTU_PAYLOAD)}, {1, 1000}})                  \
        ->ArgNames({"bytes", "admitted"})
BENCHMARK(BM_ForgedNewParty)->FORGED_ARGS;
BENCHMARK(BM_ForgedKnownParty)->FORGED_ARGS;
BENCHMARK(BM_ForgedDiscoveryNewParty)->FORGED_ARGS;
BENCHMARK(BM_ForgedOtherSessionNewParty)->FORGED_ARGS;
BENCHMARK(BM_RawGcmOpen)
    ->Arg(int64_t(JOIN_ENVELOPE))
    ->Arg(int64_t(SEAL_MTU_PAYLOAD))
    ->ArgName("bytes");

BENCHMARK_MAIN();
