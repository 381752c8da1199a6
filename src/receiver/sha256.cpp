// The hex form of the received stream's SHA-256, checked against a checksum given out of band
// (the protocol itself carries none) or against the keyed sender's.
#include "receiver/sha256.h"

#include "seal/seal.h"

int parseSha256(const char* text, uint8_t digest[32]) {
    return sealParseHex32(text, digest);
}

void formatSha256(const uint8_t digest[32], char out[65]) {
    sealFormatHex32(digest, out);
}
