// SHA-256 of a stream through libcrypto's digest interface: the sender hashes its input for the
// keyed end of stream, the receiver its output to check it.
#include <openssl/evp.h>

#include "pipeline/pipeline.h"

void sha256Discard(Sha256* h) {
    EVP_MD_CTX_free(h->ctx);
    h->ctx = nullptr;
}

void sha256Init(Sha256* h) {
    h->ctx = EVP_MD_CTX_new();
    h->failed = !h->ctx || EVP_DigestInit_ex(h->ctx, EVP_sha256(), nullptr) <= 0;
}

int sha256Update(Sha256* h, const uint8_t* data, size_t len) {
    if (!h->failed && EVP_DigestUpdate(h->ctx, data, len) <= 0)
        h->failed = true;
    return h->failed ? -1 : 0;
}

int sha256Final(Sha256* h, uint8_t digest[32]) {
    unsigned size = 0;
    bool done = !h->failed && EVP_DigestFinal_ex(h->ctx, digest, &size) > 0 && size == 32;
    sha256Discard(h);
    return done ? 0 : -1;
}
