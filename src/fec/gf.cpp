// GF(2^8) tables and the table-lookup block kernels.
#include <stdint.h>
#include <string.h>

#include "fec/fec.h"
#include "fec/fec_internal.h"

// Builds the lookup tables of GF(2^8) and multiplies whole blocks by a constant through them.
// fec_setup fills the power and logarithm tables first, because the products are derived from
// them, and then settles which kernel shape is in force. Callers enter through gf_mul_add_block
// and gf_mul_block, which deal with a zero factor themselves and pass the rest to the kernels
// behind gf_active. The tables and that pointer are plain globals without a lock, so they must be
// settled before other threads use them.
uint8_t gf_power[255];
int gf_logarithm[256];
uint8_t gf_reciprocal[256];
uint8_t gf_product[256][256];
int fec_initialized = 0;

// Reduces a sum of logarithms to an exponent from 0 to 254 by folding the high bits down, since
// 256 leaves remainder 1. For 600: 345 after the subtraction, then 89 + 1 = 90.
int gf_mod255(int x) {
    while (x > 254) {
        x -= 255;
        x = (x & 255) + (x >> 8);
    }
    return x;
}

void gf_build_tables() {
    // Cleared because the loop below XORs into it; on a repeated call the old value would cancel
    // the new one.
    gf_power[8] = 0;
    for (int k = 0; k < 8; k++) {
        gf_power[k] = uint8_t(1 << k);
        gf_logarithm[1 << k] = k;
        // Character k is the coefficient of x^k, so terms 0, 2, 3 and 4 give 1 + 4 + 8 + 16 = 29,
        // the value that x^8 reduces to.
        if (GF_POLYNOMIAL[k] == '1')
            gf_power[8] ^= uint8_t(1 << k);
    }
    gf_logarithm[gf_power[8]] = 8;
    for (int i = 9; i < 255; i++) {
        int p = gf_power[i - 1];
        // Doubling multiplies by x; a bit shifted out of the byte is replaced by gf_power[8]. So
        // 232 becomes 208 ^ 29 = 205.
        gf_power[i] = p >= 128 ? uint8_t(((p << 1) & 255) ^ gf_power[8]) : uint8_t(p << 1);
        gf_logarithm[gf_power[i]] = i;
    }
    // Zero has no logarithm; 255 is a marker that no other element gets.
    gf_logarithm[0] = 255;
    gf_reciprocal[0] = 0;
    // Set by hand: the logarithm of 1 is 0, and the formula below would read gf_power[255], one
    // past the end.
    gf_reciprocal[1] = 1;
    for (int x = 2; x < 256; x++)
        gf_reciprocal[x] = gf_power[255 - gf_logarithm[x]];
}

void gf_build_product_table() {
    for (int a = 0; a < 256; a++)
        for (int b = 0; b < 256; b++)
            gf_product[a][b] = gf_power[gf_mod255(gf_logarithm[a] + gf_logarithm[b])];
    // The marker for zero produced nonzero products above, so row 0 and column 0 are overwritten.
    for (int k = 0; k < 256; k++)
        gf_product[k][0] = gf_product[0][k] = 0;
}

const GfShapeKernels* gf_active = &GF_SHAPES[GF_SHAPE_TABLE];
// Set by every selection, so that a later fec_setup keeps the shape in force.
static bool shapeChosen = false;

int gf_select_shape(int shape) {
    if (shape == GF_SHAPE_AUTO) {
        shape = GF_SHAPE_TABLE;
        // Tries the highest shape number first and takes the first one supported; the table shape
        // remains when none is.
        for (int s = GF_SHAPE_COUNT - 1; s > GF_SHAPE_TABLE; s--)
            if (gf_shape_supported(s)) {
                shape = s;
                break;
            }
    } else if (shape < 0 || shape >= GF_SHAPE_COUNT || !gf_shape_supported(shape)) {
        shape = GF_SHAPE_TABLE;
    }
    gf_active = &GF_SHAPES[shape];
    shapeChosen = true;
    return shape;
}

int gf_current_shape() {
    return int(gf_active - GF_SHAPES);
}

const char* gf_shape_name(int shape) {
    return shape >= 0 && shape < GF_SHAPE_COUNT ? GF_SHAPES[shape].name : "?";
}

void fec_setup() {
    gf_build_tables();
    gf_build_product_table();
    gf_build_affine_table();
    if (!shapeChosen)
        gf_select_shape(GF_SHAPE_AUTO);
    fec_initialized = 1;
}

static bool aligned8(const void* a, const void* b, int length) {
    // ORing the addresses tests both at once: the low three bits are zero only if both are
    // multiples of 8. A length of 24 qualifies, 20 does not.
    return ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & 7) == 0 &&
           length >= 8 && length % 8 == 0;
}

// Two independent streams per step (bytes 0-3 and 4-7) keep the loads in flight.
void gf_mul_add_aligned8(uint8_t* dst, const uint8_t* src, uint8_t c, int length) {
    const uint8_t* row = gf_product[c];
    // Each step touches 8 bytes, so a length of 12 would reach 4 bytes past the end;
    // gf_mul_add_table sends such lengths to the byte loop.
    for (int k = 0; k < length; k += 8) {
        dst[k + 0] ^= row[src[k + 0]];
        dst[k + 4] ^= row[src[k + 4]];
        dst[k + 1] ^= row[src[k + 1]];
        dst[k + 5] ^= row[src[k + 5]];
        dst[k + 2] ^= row[src[k + 2]];
        dst[k + 6] ^= row[src[k + 6]];
        dst[k + 3] ^= row[src[k + 3]];
        dst[k + 7] ^= row[src[k + 7]];
    }
}

void gf_mul_aligned8(uint8_t* dst, const uint8_t* src, uint8_t c, int length) {
    const uint8_t* row = gf_product[c];
    for (int k = 0; k < length; k += 8) {
        dst[k + 0] = row[src[k + 0]];
        dst[k + 4] = row[src[k + 4]];
        dst[k + 1] = row[src[k + 1]];
        dst[k + 5] = row[src[k + 5]];
        dst[k + 2] = row[src[k + 2]];
        dst[k + 6] = row[src[k + 6]];
        dst[k + 3] = row[src[k + 3]];
        dst[k + 7] = row[src[k + 7]];
    }
}

void gf_mul_add_bytes(uint8_t* dst, const uint8_t* src, uint8_t c, int length) {
    const uint8_t* row = gf_product[c];
    int k = 0;
    // A length of 35 takes two steps of 16 and leaves 3 bytes to the loop below.
    for (; length - k >= 16; k += 16)
        for (int m = 0; m < 16; m++)
            dst[k + m] ^= row[src[k + m]];
    for (; k < length; k++)
        dst[k] ^= row[src[k]];
}

void gf_mul_bytes(uint8_t* dst, const uint8_t* src, uint8_t c, int length) {
    const uint8_t* row = gf_product[c];
    int k = 0;
    for (; length - k >= 16; k += 16)
        for (int m = 0; m < 16; m++)
            dst[k + m] = row[src[k + m]];
    for (; k < length; k++)
        dst[k] = row[src[k]];
}

void gf_mul_add_block(uint8_t* dst, const uint8_t* src, uint8_t c, int length) {
    if (c == 0)
        return;
    gf_active->mulAdd(dst, src, c, length);
}

void gf_mul_block(uint8_t* dst, const uint8_t* src, uint8_t c, int length) {
    // The kernels expect a nonzero factor, and dst must still be overwritten here, since callers
    // may hand in stale buffers.
    if (c == 0) {
        memset(dst, 0, size_t(length));
        return;
    }
    gf_active->mul(dst, src, c, length);
}

void gf_mul_add_table(uint8_t* dst, const uint8_t* src, uint8_t c, int length) {
    if (aligned8(dst, src, length))
        gf_mul_add_aligned8(dst, src, c, length);
    else
        gf_mul_add_bytes(dst, src, c, length);
}

void gf_mul_table(uint8_t* dst, const uint8_t* src, uint8_t c, int length) {
    if (aligned8(dst, src, length))
        gf_mul_aligned8(dst, src, c, length);
    else
        gf_mul_bytes(dst, src, c, length);
}
