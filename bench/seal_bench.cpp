// CPU a keyed sender spends on one forged datagram during admission: envelopes that no key holder
// sealed, handed straight to the sender's open functions (no sockets), beside libcrypto's bare
// AES-256-GCM open of an envelope of the same size. One iteration is one datagram. Then, printed
// after the benchmarks: the envelope's cost per datagram (sealGathered and sealOpen: header,
// nonce, associated data, tag) beside libcrypto's raw AES-256-GCM seal and open and SHA-256 of
// the same payload, medians of 3, with the ratio and its target.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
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

// ---- The envelope beside libcrypto's own speed ----

constexpr int ROUND = 100000; // datagrams per timed round
constexpr int ROUNDS = 3;

static double threadSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// One payload and everything each way of handling it needs, set up once, as the programs do.
struct Bench {
    size_t size; // the plain message: a 16-byte data header and its block
    std::vector<uint8_t> plain, out, sealed;
    EVP_CIPHER_CTX* encrypt;
    EVP_CIPHER_CTX* decrypt;
    EVP_MD_CTX* hash;
    SealKey sealKey, openKey;
    bool ok;
};

static Bench makeBench(size_t size) {
    Bench b{size, std::vector<uint8_t>(size), std::vector<uint8_t>(size + SEAL_OVERHEAD),
            std::vector<uint8_t>(size + SEAL_OVERHEAD), EVP_CIPHER_CTX_new(),
            EVP_CIPHER_CTX_new(), EVP_MD_CTX_new(), {}, {}, false};
    for (size_t i = 0; i < size; i++)
        b.plain[i] = uint8_t(i * 7 + 3);
    uint8_t key[32] = {9};
    iovec pieces[2] = {{b.plain.data(), DATA_HEADER_SIZE},
                       {b.plain.data() + DATA_HEADER_SIZE, size - DATA_HEADER_SIZE}};
    b.ok = EVP_EncryptInit_ex(b.encrypt, EVP_aes_256_gcm(), nullptr, key, nullptr) > 0 &&
           EVP_DecryptInit_ex(b.decrypt, EVP_aes_256_gcm(), nullptr, key, nullptr) > 0 &&
           EVP_DigestInit_ex(b.hash, EVP_sha256(), nullptr) > 0 &&
           sealKeyDerive(&b.sealKey, PSK, 77, 5, false) == 0 &&
           sealKeyDerive(&b.openKey, PSK, 77, 5, true) == 0 &&
           sealGathered(&b.sealKey, pieces, 2, b.sealed.data()) == ssize_t(size + SEAL_OVERHEAD);
    // The envelope must open once, or its figure would time a failure path alone.
    std::vector<uint8_t> copy = b.sealed;
    b.ok = b.ok && sealOpen(&b.openKey, copy) == ssize_t(size) &&
           memcmp(copy.data() + SEAL_HEADER_SIZE, b.plain.data(), size) == 0;
    return b;
}

static void freeBench(Bench* b) {
    EVP_CIPHER_CTX_free(b->encrypt);
    EVP_CIPHER_CTX_free(b->decrypt);
    EVP_MD_CTX_free(b->hash);
    sealKeyFree(&b->sealKey);
    sealKeyFree(&b->openKey);
}

// libcrypto alone: a fresh nonce, with `associated` bytes of associated data (the envelope has
// 28), the payload encrypted into the output, the tag.
static bool rawSealWith(Bench* b, uint64_t i, int associated) {
    uint8_t nonce[12] = {};
    putBig64(nonce + 4, i);
    int len = 0, tail = 0;
    return EVP_EncryptInit_ex(b->encrypt, nullptr, nullptr, nullptr, nonce) > 0 &&
           (associated == 0 ||
            EVP_EncryptUpdate(b->encrypt, nullptr, &len, b->sealed.data(), associated) > 0) &&
           EVP_EncryptUpdate(b->encrypt, b->out.data(), &len, b->plain.data(), int(b->size)) > 0 &&
           EVP_EncryptFinal_ex(b->encrypt, b->out.data() + len, &tail) > 0 &&
           EVP_CIPHER_CTX_ctrl(b->encrypt, EVP_CTRL_GCM_GET_TAG, 16, b->out.data() + b->size) > 0;
}

static bool rawSeal(Bench* b, uint64_t i) {
    return rawSealWith(b, i, 0);
}

static bool rawSealHeader(Bench* b, uint64_t i) {
    return rawSealWith(b, i, int(SEAL_HEADER_SIZE));
}

// libcrypto alone: decryption in place and the tag check. After the first round the buffer
// holds plain text and the check fails, which costs the same work as one that passes.
static bool rawOpenWith(Bench* b, int associated) {
    uint8_t nonce[12] = {};
    int len = 0;
    (void)(EVP_DecryptInit_ex(b->decrypt, nullptr, nullptr, nullptr, nonce) > 0 &&
           (associated == 0 ||
            EVP_DecryptUpdate(b->decrypt, nullptr, &len, b->plain.data(), associated) > 0) &&
           EVP_DecryptUpdate(b->decrypt, b->out.data(), &len, b->out.data(), int(b->size)) > 0 &&
           EVP_CIPHER_CTX_ctrl(b->decrypt, EVP_CTRL_GCM_SET_TAG, 16, b->out.data() + b->size) > 0 &&
           EVP_DecryptFinal_ex(b->decrypt, b->out.data() + b->size, &len) > 0);
    return true;
}

static bool rawOpen(Bench* b, uint64_t) {
    return rawOpenWith(b, 0);
}

static bool rawOpenHeader(Bench* b, uint64_t) {
    return rawOpenWith(b, int(SEAL_HEADER_SIZE));
}

static bool rawHash(Bench* b, uint64_t) {
    return EVP_DigestUpdate(b->hash, b->plain.data(), b->size) > 0;
}

// The envelope as the sending thread seals a data block: its header and block gathered.
static bool envelopeSeal(Bench* b, uint64_t) {
    iovec pieces[2] = {{b->plain.data(), DATA_HEADER_SIZE},
                       {b->plain.data() + DATA_HEADER_SIZE, b->size - DATA_HEADER_SIZE}};
    return sealGathered(&b->sealKey, pieces, 2, b->out.data()) == ssize_t(b->size + SEAL_OVERHEAD);
}

// The envelope opened in place, as the receivers do; as with rawOpen only the first opens.
static bool envelopeOpen(Bench* b, uint64_t) {
    (void)sealOpen(&b->openKey, b->sealed);
    return true;
}

using Step = bool (*)(Bench*, uint64_t);

// CPU microseconds per datagram of one step over a round; -1 when a step failed.
static double timeRound(Bench* b, Step step) {
    double start = threadSeconds();
    for (uint64_t i = 0; i < ROUND; i++)
        if (!step(b, i))
            return -1;
    return (threadSeconds() - start) / ROUND * 1e6;
}

static int compareEnvelope() {
    struct Row {
        const char* name;
        Step step;
        std::vector<double> us;
    };
    printf("\nOne datagram's crypto, CPU microseconds (median of %d rounds of %d):\n", ROUNDS,
           ROUND);
    printf("raw: libcrypto alone, one set-up context; +AD: with 28 bytes of associated data as the "
           "envelope's header; ratio: envelope / raw\n");
    printf(
        "| message bytes | raw seal | raw seal +AD | envelope seal | ratio | raw open | raw open "
        "+AD | envelope open | ratio | SHA-256 |\n|---|---|---|---|---|---|---|---|---|---|\n");
    double worst = 0;
    // The full 1456-byte payload, and the keyed data block's message (header and 1412 bytes).
    for (size_t size : {size_t(1456), DATA_HEADER_SIZE + 1412}) {
        Bench b = makeBench(size);
        if (!b.ok) {
            fprintf(stderr, "seal_bench: could not set up the crypto\n");
            freeBench(&b);
            return 1;
        }
        Row rows[] = {{"raw seal", rawSeal, {}},
                      {"raw seal +AD", rawSealHeader, {}},
                      {"envelope seal", envelopeSeal, {}},
                      {"raw open", rawOpen, {}},
                      {"raw open +AD", rawOpenHeader, {}},
                      {"envelope open", envelopeOpen, {}},
                      {"SHA-256", rawHash, {}}};
        constexpr int N = int(sizeof rows / sizeof rows[0]);
        for (Row& r : rows)
            (void)timeRound(&b, r.step); // warm the caches and the clock
        for (int round = 0; round < ROUNDS; round++)
            for (Row& r : rows)
                r.us.push_back(timeRound(&b, r.step));
        double m[N];
        for (int i = 0; i < N; i++) {
            std::sort(rows[i].us.begin(), rows[i].us.end());
            m[i] = rows[i].us[ROUNDS / 2];
        }
        printf("| %4zu | %5.3f | %5.3f | %5.3f | %5.3f | %5.3f | %5.3f | %5.3f | %5.3f | %5.3f |\n",
               size, m[0], m[1], m[2], m[2] / m[0], m[3], m[4], m[5], m[5] / m[3], m[6]);
        worst = std::max({worst, m[2] / m[0], m[5] / m[3]});
        freeBench(&b);
    }
    printf("\n| target | figure | goal | |\n|---|---|---|---|\n");
    printf("| envelope / raw AES-256-GCM, the worse of seal and open | %6.3f | <= 1.15 | %s |\n",
           worst, worst <= 1.15 ? "met" : "not met");
    return 0;
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return compareEnvelope();
}
