// One envelope: sealing from gathered buffers, opening in place, and the replay window.
// AES-256-GCM comes from libcrypto.
#include <assert.h>
#include <openssl/evp.h>
#include <string.h>

#include "protocol/protocol.h"
#include "seal/seal.h"
#include "seal/seal_internal.h"

// Each party seals under its own key, so the counter alone makes the nonce unique.
static void makeNonce(uint8_t nonce[12], uint64_t counter) {
    // Four zero bytes, then the counter in eight, big-endian: counter 258 ends in 01 02.
    memset(nonce, 0, 4);
    putBig64(nonce + 4, counter);
}

// Session, party and counter start at bytes 4, 12 and 20, where sealReadHeader looks for them. The
// whole header is authenticated, so changing a byte of it makes opening fail.
static void writeHeader(uint8_t* out, const SealKey* k, uint8_t kind, uint64_t counter) {
    out[0] = SEAL_MARKER;
    out[1] = SEAL_VERSION;
    out[2] = kind;
    out[3] = 0;
    putBig64(out + 4, k->session);
    putBig64(out + 12, k->party);
    putBig64(out + 20, counter);
}

// The counter advances even if sealing fails, so a number is not used for a second nonce.
ssize_t sealGatheredKind(SealKey* k, uint8_t kind, const iovec* pieces, int count, uint8_t* out) {
    assert(k->ctx && !k->opening && "a sealing key");
    return sealGatheredAt(k, k->ctx, kind, k->counter++, pieces, count, out);
}

// Hands the caller the numbers from the returned one up to n - 1 beyond it, for use with
// sealGatheredAt. With the counter at 10 and n = 4 it returns 10, and the next envelope takes 14.
uint64_t sealReserveCounters(SealKey* k, uint64_t n) {
    assert(k->ctx && !k->opening && "a sealing key");
    assert(k->counter + n < SEAL_ABORT_COUNTER && "the abort key's counters stay apart");
    uint64_t first = k->counter;
    k->counter += n;
    return first;
}

// The copy holds the key schedule, not the key bytes: no key leaves libcrypto, and freeing the
// context wipes it.
evp_cipher_ctx_st* sealContextCopy(const SealKey* k) {
    assert(k->ctx && !k->opening && "a sealing key");
    // The copy holds the key schedule: in key memory, like the context it copies.
    SealKeyScope scope;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The caller gets a complete copy or null, which is also the result when no context could be
    // made.
    if (ctx && EVP_CIPHER_CTX_copy(ctx, k->ctx) <= 0) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

void sealContextFree(evp_cipher_ctx_st* ctx) {
    EVP_CIPHER_CTX_free(ctx);
}

// Takes only session and party from k, so ctx must hold the same key, and the counter must not
// have been used under it. As ctx changes with each call, threads sealing at once need one each.
// out must have room for the pieces plus SEAL_OVERHEAD.
ssize_t sealGatheredAt(const SealKey* k, evp_cipher_ctx_st* ctx, uint8_t kind, uint64_t counter,
                       const iovec* pieces, int count, uint8_t* out) {
    writeHeader(out, k, kind, counter);
    uint8_t nonce[12];
    makeNonce(nonce, counter);
    int len = 0;
    // Passing no cipher and no key keeps the key schedule and sets just the nonce. The null output
    // marks the header as authenticated but not encrypted.
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) <= 0 ||
        EVP_EncryptUpdate(ctx, nullptr, &len, out, int(SEAL_HEADER_SIZE)) <= 0)
        return -1;
    size_t at = SEAL_HEADER_SIZE;
    for (int i = 0; i < count; i++) {
        if (pieces[i].iov_len == 0)
            continue;
        if (EVP_EncryptUpdate(ctx, out + at, &len, static_cast<const uint8_t*>(pieces[i].iov_base),
                              int(pieces[i].iov_len)) <= 0)
            return -1;
        // GCM gives out as many bytes as it takes in, so the pieces join without padding.
        at += size_t(len);
    }
    if (EVP_EncryptFinal_ex(ctx, out + at, &len) <= 0)
        return -1;
    at += size_t(len);
    // The tag exists only once the final step has run.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(SEAL_TAG_SIZE), out + at) <= 0)
        return -1;
    return ssize_t(at + SEAL_TAG_SIZE);
}

// The size is checked first, so the reads below stay inside msg. The fields are unproven until the
// envelope opens: they serve to pick a key.
bool sealReadHeader(std::span<const uint8_t> msg, SealHeader* h) {
    if (msg.size() < SEAL_OVERHEAD || msg[0] != SEAL_MARKER || msg[1] != SEAL_VERSION)
        return false;
    h->kind = msg[2];
    h->session = getBig64(&msg[4]);
    h->party = getBig64(&msg[12]);
    h->counter = getBig64(&msg[20]);
    return true;
}

// Decrypts in place and returns the body's length, which may be 0. The tag is verified last, so
// after a failed decryption the body is already overwritten and must be neither used nor tried
// under another key. Replays are not checked here.
ssize_t sealOpenRead(SealKey* k, const SealHeader* h, std::span<uint8_t> msg) {
    assert(k->ctx && k->opening && "an opening key");
    assert(msg.size() >= SEAL_OVERHEAD && "a header was read from it");
    // This refusal leaves msg untouched, so another key can still be tried.
    if (h->session != k->session || h->party != k->party)
        return -1;
    uint8_t nonce[12];
    makeNonce(nonce, h->counter);
    int body = int(msg.size() - SEAL_OVERHEAD), len = 0;
    uint8_t* text = msg.data() + SEAL_HEADER_SIZE;
    if (EVP_DecryptInit_ex(k->ctx, nullptr, nullptr, nullptr, nonce) <= 0 ||
        EVP_DecryptUpdate(k->ctx, nullptr, &len, msg.data(), int(SEAL_HEADER_SIZE)) <= 0 ||
        EVP_DecryptUpdate(k->ctx, text, &len, text, body) <= 0 ||
        EVP_CIPHER_CTX_ctrl(k->ctx, EVP_CTRL_GCM_SET_TAG, int(SEAL_TAG_SIZE), text + body) <= 0 ||
        EVP_DecryptFinal_ex(k->ctx, text + body, &len) <= 0)
        return -1;
    return body;
}

ssize_t sealOpen(SealKey* k, std::span<uint8_t> msg) {
    SealHeader h;
    return sealReadHeader(msg, &h) ? sealOpenRead(k, &h, msg) : -1;
}

int sealKeyCopy(SealKey* to, const SealKey* from) {
    // The copy holds the key schedule: in key memory, like the context it copies.
    SealKeyScope scope;
    if (!to->ctx)
        to->ctx = EVP_CIPHER_CTX_new();
    // On failure the target is emptied, even if it held a working key before.
    if (!to->ctx || !from->ctx || EVP_CIPHER_CTX_copy(to->ctx, from->ctx) <= 0) {
        sealKeyFree(to);
        return -1;
    }
    to->opening = from->opening;
    to->session = from->session;
    to->party = from->party;
    // A sealing copy goes on from the same counter; sealing with both would repeat nonces under
    // one key.
    to->counter = from->counter;
    return 0;
}

const char* sealAbortText(uint8_t reason) {
    // Indexed by the reason's value, so the order matters; a reason added without a text here
    // would yield null.
    static const char* const texts[SEAL_ABORT_REASONS] = {
        "a fatal error",
        "interrupted",
        "terminated",
        "the key q",
        "its filter command failed",
        "input read error",
        "no receiver left",
        "the input ended early",
    };
    return reason < SEAL_ABORT_REASONS ? texts[reason] : "stopped";
}

// ---- Replay window ----

static bool windowBit(const ReplayWindow* w, uint64_t counter) {
    uint64_t i = counter % SEAL_WINDOW_BITS;
    return (w->bits[i / 64] >> (i % 64)) & 1;
}

// Only asks. sealReplayAccept does the recording, and belongs after a successful opening: an
// unproven counter could push the window past genuine ones.
bool sealReplayFresh(const ReplayWindow* w, uint64_t counter) {
    if (!w->any || counter > w->highest)
        return true;
    // A counter this old shares its bit with a newer one, so the bit says nothing about it.
    if (w->highest - counter >= SEAL_WINDOW_BITS)
        return false;
    return !windowBit(w, counter);
}

// Expects a counter that sealReplayFresh has passed; one older than the window would mark a newer
// counter's bit.
void sealReplayAccept(ReplayWindow* w, uint64_t counter) {
    if (!w->any || counter > w->highest) {
        // Clears the bits of the counters the window moves past: they were never accepted.
        uint64_t from = w->any ? w->highest + 1 : counter;
        // Going from 10 to 14 clears 11, 12 and 13. A jump of more than a window clears everything
        // at once, which also bounds the loop.
        if (counter - from >= SEAL_WINDOW_BITS)
            memset(w->bits, 0, sizeof w->bits);
        else
            for (uint64_t c = from; c < counter; c++)
                w->bits[(c % SEAL_WINDOW_BITS) / 64] &= ~(uint64_t(1) << (c % 64));
        w->highest = counter;
        w->any = true;
    }
    uint64_t i = counter % SEAL_WINDOW_BITS;
    w->bits[i / 64] |= uint64_t(1) << (i % 64);
}

// ---- Counts ----

uint64_t sealDropped(const SealCounts* c) {
    // Four separate loads, so the sum is no snapshot while counting goes on.
    return c->unopened.load() + c->replayed.load() + c->otherSession.load() + c->plain.load();
}
