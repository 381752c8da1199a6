// Small helpers of the programs' texts: 32-byte values (keys, digests) as hex, and at most one
// operator line per interval.
#include <string.h>

#include "log/log.h"

// Hex text holds the high digit of each byte first, in both directions. A negative hexValue marks
// a character that is no digit, which parseHex32 turns into its own failure.
static int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int parseHex32(const char* text, uint8_t out[32]) {
    if (strlen(text) != 64)
        return -1;
    for (size_t i = 0; i < 32; i++) {
        int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        // "a7" gives 10 << 4 | 7 = 167.
        out[i] = uint8_t(hi << 4 | lo);
    }
    return 0;
}

void formatHex32(const uint8_t in[32], char out[65]) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < 32; i++) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 15];
    }
    out[64] = 0;
}

bool rateLimitTake(RateLimit* r, int64_t nowMs, int intervalMs) {
    // A turn taken at 5000 with an interval of 1000 refuses 5999 and grants 6000; refusals do not
    // push the time back.
    if (nowMs < r->nextMs)
        return false;
    r->nextMs = nowMs + intervalMs;
    return true;
}
