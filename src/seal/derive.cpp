// Key derivation: HKDF-SHA256 split into its extract step, kept per pre-shared key and session,
// and its expand step, run per party on an HMAC context keyed once; the AES-256-GCM context of a
// key is re-keyed in place. All of it is libcrypto, and every context made from a key lives in
// the key memory.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <pthread.h>
#include <string.h>

#include "protocol/protocol.h"
#include "seal/seal.h"
#include "seal/seal_internal.h"

// Binds every derived key to this protocol and version, apart from the party it is for.
static const char HKDF_LABEL[] = "brolvane keyed mode v1 party";
constexpr size_t INFO_SIZE = sizeof HKDF_LABEL - 1 + 8;

// The extract of one (pre-shared key, session) pair, as an HMAC context keyed with it. A sender
// derives under its current session and the discovery session, a receiver under the discovery
// session and the few it follows or tries: a handful of entries keeps all of them.
struct ExtractEntry {
    bool used;
    uint8_t* psk; // SEAL_KEY_BYTES in the key memory, made with the entry's first fill
    uint64_t session;
    uint64_t lastUse;
    EVP_MAC_CTX* hmac;
};
constexpr int EXTRACT_ENTRIES = 8;

// Every thread that derives shares the entries; a derivation holds the lock for about a
// microsecond.
static struct {
    pthread_mutex_t lock;
    uint64_t uses;
    EVP_KDF_CTX* extract;
    EVP_MAC* mac;
    EVP_CIPHER* gcm;
    ExtractEntry entries[EXTRACT_ENTRIES];
} cache = {PTHREAD_MUTEX_INITIALIZER, 0, nullptr, nullptr, nullptr, {}};

// Naming the digest makes libcrypto look it up, so each context is told it once, when made.
static EVP_KDF_CTX* newExtractContext() {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    int mode = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_end(),
    };
    if (ctx && EVP_KDF_CTX_set_params(ctx, params) > 0)
        return ctx;
    EVP_KDF_CTX_free(ctx);
    return nullptr;
}

// libcrypto's HKDF in extract-only mode: the pseudorandom key of the session.
static int extract(const uint8_t psk[SEAL_KEY_BYTES], uint64_t session,
                   uint8_t prk[SEAL_KEY_BYTES]) {
    uint8_t salt[8];
    putBig64(salt, session);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(psk),
                                          SEAL_KEY_BYTES),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, sizeof salt),
        OSSL_PARAM_construct_end(),
    };
    if (!cache.extract && !(cache.extract = newExtractContext()))
        return -1;
    return EVP_KDF_derive(cache.extract, prk, SEAL_KEY_BYTES, params) > 0 ? 0 : -1;
}

// Fills the entry for the pair: HMAC-SHA256 keyed with the pair's extract.
static int fillEntry(ExtractEntry* e, const uint8_t psk[SEAL_KEY_BYTES], uint64_t session) {
    e->used = false;
    if (!e->hmac) {
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
            OSSL_PARAM_construct_end(),
        };
        e->hmac = EVP_MAC_CTX_new(cache.mac);
        if (!e->hmac || EVP_MAC_CTX_set_params(e->hmac, params) <= 0) {
            EVP_MAC_CTX_free(e->hmac);
            e->hmac = nullptr;
            return -1;
        }
    }
    uint8_t prk[SEAL_KEY_BYTES];
    bool ok =
        extract(psk, session, prk) == 0 && EVP_MAC_init(e->hmac, prk, sizeof prk, nullptr) > 0;
    OPENSSL_cleanse(prk, sizeof prk);
    e->used = ok;
    if (!e->psk)
        e->psk = sealKeyBytesNew(psk, SEAL_KEY_BYTES);
    memcpy(e->psk, psk, SEAL_KEY_BYTES);
    e->session = session;
    return ok ? 0 : -1;
}

// The entry of the pair, filled now if no entry holds it (in place of the one used longest ago).
static ExtractEntry* entryFor(const uint8_t psk[SEAL_KEY_BYTES], uint64_t session) {
    ExtractEntry* oldest = &cache.entries[0];
    for (ExtractEntry& e : cache.entries) {
        if (e.used && e.session == session && CRYPTO_memcmp(e.psk, psk, SEAL_KEY_BYTES) == 0)
            return &e;
        if (!e.used || (oldest->used && e.lastUse < oldest->lastUse))
            oldest = &e;
    }
    return fillEntry(oldest, psk, session) == 0 ? oldest : nullptr;
}

// HKDF's expand for one output block: HMAC(extract, info || 0x01), from the keyed context.
static int expand(ExtractEntry* e, uint64_t party, uint8_t out[SEAL_KEY_BYTES]) {
    uint8_t info[INFO_SIZE + 1];
    memcpy(info, HKDF_LABEL, sizeof HKDF_LABEL - 1);
    putBig64(info + sizeof HKDF_LABEL - 1, party);
    info[INFO_SIZE] = 1;
    size_t len = 0;
    // Without a key the context starts over from the one it was given, so the extract's key
    // schedule is not redone.
    bool ok = EVP_MAC_init(e->hmac, nullptr, 0, nullptr) > 0 &&
              EVP_MAC_update(e->hmac, info, sizeof info) > 0 &&
              EVP_MAC_final(e->hmac, out, &len, SEAL_KEY_BYTES) > 0 && len == SEAL_KEY_BYTES;
    e->lastUse = ++cache.uses;
    return ok ? 0 : -1;
}

static int hkdf(const uint8_t psk[SEAL_KEY_BYTES], uint64_t session, uint64_t party,
                uint8_t out[SEAL_KEY_BYTES], const EVP_CIPHER** gcm) {
    pthread_mutex_lock(&cache.lock);
    if (!cache.gcm)
        cache.gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!cache.mac)
        cache.mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    *gcm = cache.gcm;
    int result = -1;
    if (cache.gcm && cache.mac) {
        SealKeyScope scope;
        ExtractEntry* e = entryFor(psk, session);
        result = e ? expand(e, party, out) : -1;
    }
    pthread_mutex_unlock(&cache.lock);
    return result;
}

void sealKeyForget(const uint8_t psk[SEAL_KEY_BYTES]) {
    pthread_mutex_lock(&cache.lock);
    for (ExtractEntry& e : cache.entries)
        if (e.psk && CRYPTO_memcmp(e.psk, psk, SEAL_KEY_BYTES) == 0) {
            EVP_MAC_CTX_free(e.hmac);
            sealKeyBytesFree(e.psk, SEAL_KEY_BYTES);
            e = ExtractEntry{};
        }
    // The extract context keeps the last key it was given until it is given another.
    EVP_KDF_CTX_free(cache.extract);
    cache.extract = nullptr;
    pthread_mutex_unlock(&cache.lock);
}

int sealDeriveBytes(const uint8_t psk[SEAL_KEY_BYTES], uint64_t session, uint64_t party,
                    uint8_t out[SEAL_KEY_BYTES]) {
    const EVP_CIPHER* gcm = nullptr;
    return hkdf(psk, session, party, out, &gcm);
}

// Loads the key into ctx. A context that holds the cipher already is only re-keyed: giving the
// cipher again would make libcrypto drop its state and build it anew.
static bool loadKey(evp_cipher_ctx_st* ctx, const EVP_CIPHER* gcm, const uint8_t* key,
                    bool opening) {
    const EVP_CIPHER* cipher = EVP_CIPHER_CTX_get0_cipher(ctx) ? nullptr : gcm;
    return EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, opening ? 0 : 1) > 0;
}

int sealKeyDerive(SealKey* k, const uint8_t psk[SEAL_KEY_BYTES], uint64_t session, uint64_t party,
                  bool opening) {
    uint8_t key[SEAL_KEY_BYTES];
    const EVP_CIPHER* gcm = nullptr;
    bool ok = hkdf(psk, session, party, key, &gcm) == 0;
    {
        SealKeyScope scope;
        if (ok && !k->ctx)
            k->ctx = EVP_CIPHER_CTX_new();
        ok = ok && k->ctx && loadKey(k->ctx, gcm, key, opening);
    }
    sealWipe(key, sizeof key); // and the registers the key schedule was made in
    if (!ok) {
        // No context is left holding another party's key under this one's name.
        EVP_CIPHER_CTX_free(k->ctx);
        k->ctx = nullptr;
        return -1;
    }
    k->opening = opening;
    k->session = session;
    k->party = party;
    return 0;
}

void sealKeyFree(SealKey* k) {
    EVP_CIPHER_CTX_free(k->ctx);
    *k = SealKey{};
}
