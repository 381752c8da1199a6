// Key hygiene, seen from outside: while keys are in use every copy of the pre-shared key and of a
// derived key lies on pages kept out of core dumps (and the layers' other records do not), and
// once the layers and keys are freed no copy is left anywhere in the process.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "seal/seal.h"
#include "seal/seal_internal.h"

struct Mapping {
    uintptr_t start, end;
    bool writable;
    bool dontDump;
};

// The process's mappings from /proc/self/smaps: each one's range, permissions and VmFlags.
static std::vector<Mapping> mappings() {
    std::vector<Mapping> out;
    FILE* f = fopen("/proc/self/smaps", "r");
    EXPECT_NE(f, nullptr);
    if (!f)
        return out;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        unsigned long start, end;
        char perms[8];
        if (sscanf(line, "%lx-%lx %7s", &start, &end, perms) == 3) {
            out.push_back(Mapping{start, end, perms[0] == 'r' && perms[1] == 'w', false});
        } else if (strncmp(line, "VmFlags:", 8) == 0 && !out.empty()) {
            out.back().dontDump = strstr(line, " dd") != nullptr;
        }
    }
    fclose(f);
    return out;
}

static const Mapping* mappingOf(const std::vector<Mapping>& all, const void* p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    for (const Mapping& m : all)
        if (a >= m.start && a < m.end)
            return &m;
    return nullptr;
}

static bool dontDump(const void* p) {
    std::vector<Mapping> all = mappings();
    const Mapping* m = mappingOf(all, p);
    return m && m->dontDump;
}

TEST(SealHygiene, KeysLieOnPagesOutOfCoreDumpsAndTheRecordsDoNot) {
    const uint8_t psk[SEAL_KEY_BYTES] = {0x5e, 0x11, 0x7a};
    SealSender* s = sealSenderNew(psk);
    ASSERT_EQ(sealSenderNewSession(s), 0);
    SealReceiver* r = sealReceiverNew(psk);
    ASSERT_NE(r, nullptr);
    uint8_t out[64];
    ASSERT_GT(sealReceiverSeal(r, "\0\2", 2, out), 0);
    struct Place {
        const char* what;
        const void* at;
        bool keyMemory;
    } places[] = {
        {"sender's pre-shared key", s->psk, true},
        {"sender's sealing context", s->own.ctx, true},
        {"sender's abort context", s->abortKey.ctx, true},
        {"receiver's pre-shared key", r->psk, true},
        {"receiver's sealing context", r->own.ctx, true},
        {"sender's record", s, false},
        {"sender's peer table", s->peers, false},
        {"receiver's record", r, false},
    };
    for (const Place& p : places)
        EXPECT_EQ(dontDump(p.at), p.keyMemory) << p.what;
    sealReceiverFree(r);
    sealSenderFree(s);
}

// A key to look for, kept masked so that the test's own copy is not found.
struct Needle {
    uint8_t masked[SEAL_KEY_BYTES];
};
constexpr uint8_t MASK = 0xa5;

static Needle needleOf(uint8_t key[SEAL_KEY_BYTES]) {
    Needle n;
    for (size_t i = 0; i < SEAL_KEY_BYTES; i++)
        n.masked[i] = key[i] ^ MASK;
    sealWipe(key, SEAL_KEY_BYTES);
    return n;
}

struct Found {
    int outside; // copies on pages that a core dump would hold
    int inside;  // copies on pages kept out of core dumps
};

// Every copy of the key in the process's writable memory. The reads go through freed and
// guarded heap memory on purpose, so a sanitizer must not check them; its shadow mappings, the
// only ones of a gigabyte or more, hold no program data.
__attribute__((no_sanitize_address)) static Found find(const Needle& n) {
    Found found{};
    for (const Mapping& m : mappings()) {
        if (!m.writable || m.end - m.start >= (uintptr_t(1) << 30))
            continue;
        const auto* p = reinterpret_cast<const uint8_t*>(m.start);
        size_t size = m.end - m.start;
        for (size_t at = 0; at + SEAL_KEY_BYTES <= size; at++) {
            size_t i = 0;
            while (i < SEAL_KEY_BYTES && (p[at + i] ^ MASK) == n.masked[i])
                i++;
            if (i == SEAL_KEY_BYTES)
                (m.dontDump ? found.inside : found.outside)++;
        }
    }
    return found;
}

// Both layers at work (sessions, sealing, opening, a derived party key), then freed: the
// pre-shared key and the derived key exist only in key memory while in use, and nowhere after.
TEST(SealHygiene, NoKeyCopyOutsideKeyMemoryAndNoneOnceFreed) {
    uint8_t psk[SEAL_KEY_BYTES];
    ASSERT_EQ(sealRandom(psk, sizeof psk), 0);
    SealSender* s = sealSenderNew(psk);
    SealReceiver* r = sealReceiverNew(psk);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(sealSenderNewSession(s), 0);
    uint8_t derived[SEAL_KEY_BYTES];
    ASSERT_EQ(sealDeriveBytes(psk, sealSenderSession(s), SEAL_SENDER_PARTY, derived), 0);
    Needle pskNeedle = needleOf(psk);
    Needle derivedNeedle = needleOf(derived);

    uint8_t hello[28] = {5, 0};
    uint8_t announce[28 + 16 + SEAL_OVERHEAD];
    iovec pieces[2] = {{hello, sizeof hello}, {hello, 16}};
    ssize_t n = sealGatheredKind(&s->own, SEAL_KIND_ANNOUNCE, pieces, 2, announce);
    ASSERT_GT(n, 0);
    std::span<uint8_t> plain;
    ASSERT_EQ(sealReceiverOpen(r, std::span<uint8_t>(announce, size_t(n)), true, &plain),
              SEAL_CANDIDATE);
    uint8_t join[64];
    ASSERT_GT(sealReceiverSealJoin(r, sealSenderSession(s), "\0\3", 2, join), 0);

    Found p = find(pskNeedle), d = find(derivedNeedle);
    EXPECT_EQ(p.outside, 0) << "pre-shared key copies that a core dump would hold";
    EXPECT_GE(p.inside, 2) << "the layers' copies were not found: the search finds nothing";
    EXPECT_EQ(d.outside, 0) << "derived key copies that a core dump would hold";

    sealReceiverFree(r);
    sealSenderFree(s);
    p = find(pskNeedle);
    d = find(derivedNeedle);
    EXPECT_EQ(p.outside + p.inside, 0) << "pre-shared key copies left after freeing";
    EXPECT_EQ(d.outside + d.inside, 0) << "derived key copies left after freeing";
}
