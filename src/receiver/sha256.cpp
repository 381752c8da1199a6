// SHA-256 of the received stream, checked against a checksum given out of band (the protocol
// itself carries none) or against the keyed sender's. libcrypto computes it, with the processor's
// SHA instructions where it has them, so that checking keeps pace with a fast link.
#include "receiver/sha256.h"

#include <openssl/evp.h>

#include "seal/seal.h"

void sha256Discard(Sha256* h) {
    EVP_MD_CTX_free(h->ctx);
    h->ctx = nullptr;
}

void sha256Init(Sha256* h) {
    h->ctx = EVP_MD_CTX_new();
    h->failed = !h->ctx || EVP_DigestInit_ex(h->ctx, EVP_sha256(), nullptr) <= 0;
}

void sha256Update(Sha256* h, const uint8_t* data, size_t len) {
    if (!h->failed && EVP_DigestUpdate(h->ctx, data, len) <= 0)
        h->failed = true;
}

int sha256Final(Sha256* h, uint8_t digest[32]) {
    unsigned size = 0;
    bool done = !h->failed && EVP_DigestFinal_ex(h->ctx, digest, &size) > 0 && size == 32;
    sha256Discard(h);
    return done ? 0 : -1;
}

int parseSha256(const char* text, uint8_t digest[32]) {
    return sealParseHex32(text, digest);
}

void formatSha256(const uint8_t digest[32], char out[65]) {
    sealFormatHex32(digest, out);
}
