// SHA-256 of the received stream, checked against a checksum given out of band (the protocol
// itself carries none) or against the keyed sender's. libcrypto computes it, with the processor's
// SHA instructions where it has them, so that checking keeps pace with a fast link.
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

#include "receiver/receiver_internal.h"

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
    if (strlen(text) != 64)
        return -1;
    for (int i = 0; i < 32; i++) {
        unsigned v = 0;
        for (int j = 0; j < 2; j++) {
            char c = text[2 * i + j];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0)
                return -1;
            v = v * 16 + unsigned(d);
        }
        digest[i] = uint8_t(v);
    }
    return 0;
}

void formatSha256(const uint8_t digest[32], char out[65]) {
    for (int i = 0; i < 32; i++)
        snprintf(out + 2 * i, 3, "%02x", digest[i]);
}
