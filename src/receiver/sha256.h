// The hex form of a SHA-256 digest (sha256.cpp): --sha256's value, the summary and the checks.
// The digest itself is pipeline's Sha256, which the sender's input shares.
#pragma once

#include <stdint.h>

// Parses 64 hex digits; -1 on anything else.
[[nodiscard]] int parseSha256(const char* text, uint8_t digest[32]);
// The digest as 64 lower-case hex digits and a terminating zero.
void formatSha256(const uint8_t digest[32], char out[65]);
