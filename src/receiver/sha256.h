// SHA-256 of the received stream (sha256.cpp), libcrypto's, and its hex form.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct evp_md_ctx_st;

// A digest under way, libcrypto's.
struct Sha256 {
    evp_md_ctx_st* ctx;
    bool failed; // libcrypto failed: sha256Final will say so
};
// Starts a digest. Any thread; a Sha256 is used by one thread at a time.
void sha256Init(Sha256* h);
// Adds len bytes (any length, in any number of calls) to the digest.
void sha256Update(Sha256* h, const uint8_t* data, size_t len);
// Writes the 32-byte digest of everything added and releases the digest: 0, or -1 when libcrypto
// failed at any step (digest then unset). h must be started again before further use.
[[nodiscard]] int sha256Final(Sha256* h, uint8_t digest[32]);
// Releases what sha256Init took when sha256Final will not be called (an abandoned stream).
void sha256Discard(Sha256* h);
// Parses 64 hex digits; -1 on anything else.
[[nodiscard]] int parseSha256(const char* text, uint8_t digest[32]);
// The digest as 64 lower-case hex digits and a terminating zero.
void formatSha256(const uint8_t digest[32], char out[65]);
