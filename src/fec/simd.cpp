// Vector shapes of the block kernels, chosen once by CPU detection: split-nibble byte shuffles
// (SSSE3, AVX2) and GF2P8AFFINEQB with one bit matrix per constant (GFNI). Every shape gives
// byte-for-byte the same results as the table shapes, which stay the portable fallback.
#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#include "fec/fec.h"
#include "fec/fec_internal.h"

uint64_t gf_affine[256];
uint64_t gf_coef_affine[FEC_MAX_BLOCKS][FEC_MAX_BLOCKS];

// Multiplying by c is linear over GF(2): output bit i collects input bits j where bit i of
// c * 2^j is set. GF2P8AFFINEQB takes row i from byte 7 - i of the matrix.
void gf_build_affine_table() {
    for (int c = 0; c < 256; c++) {
        uint64_t m = 0;
        for (int i = 0; i < 8; i++) {
            uint64_t row = 0;
            for (int j = 0; j < 8; j++)
                row |= uint64_t((gf_product[c][1 << j] >> i) & 1) << j;
            m |= row << (8 * (7 - i));
        }
        gf_affine[c] = m;
    }
    // The encoder's coefficient of data block i in FEC block j, as a bit matrix, so the fused
    // encoders fetch it with one load.
    for (int i = 0; i < FEC_MAX_BLOCKS; i++)
        for (int j = 0; j < FEC_MAX_BLOCKS; j++)
            gf_coef_affine[i][j] = gf_affine[fec_coefficient(i, j)];
}

// The bytes after the last whole vector go through the table loop.
template <bool ADD> static void tableTail(uint8_t* dst, const uint8_t* src, uint8_t c, int length) {
    if (ADD)
        gf_mul_add_bytes(dst, src, c, length);
    else
        gf_mul_bytes(dst, src, c, length);
}

// ---- split-nibble shuffles: c*x = low[x & 15] ^ high[x >> 4] ----

__attribute__((target("ssse3"))) static void nibbleTables(uint8_t c, __m128i* lo, __m128i* hi) {
    alignas(16) uint8_t l[16], h[16];
    for (int i = 0; i < 16; i++) {
        l[i] = gf_product[c][i];
        h[i] = gf_product[c][i << 4];
    }
    *lo = _mm_load_si128(reinterpret_cast<const __m128i*>(l));
    *hi = _mm_load_si128(reinterpret_cast<const __m128i*>(h));
}

template <bool ADD>
__attribute__((target("ssse3"))) static void shuffle16(uint8_t* dst, const uint8_t* src, uint8_t c,
                                                       int length) {
    __m128i lo, hi;
    nibbleTables(c, &lo, &hi);
    const __m128i mask = _mm_set1_epi8(0x0f);
    int k = 0;
    for (; k + 16 <= length; k += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
        __m128i p = _mm_xor_si128(_mm_shuffle_epi8(lo, _mm_and_si128(x, mask)),
                                  _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(x, 4), mask)));
        if (ADD)
            p = _mm_xor_si128(p, _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + k)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), p);
    }
    tableTail<ADD>(dst + k, src + k, c, length - k);
}

template <bool ADD>
__attribute__((target("avx2"))) static void shuffle32(uint8_t* dst, const uint8_t* src, uint8_t c,
                                                      int length) {
    __m128i lo128, hi128;
    nibbleTables(c, &lo128, &hi128);
    const __m256i lo = _mm256_broadcastsi128_si256(lo128), hi = _mm256_broadcastsi128_si256(hi128);
    const __m256i mask = _mm256_set1_epi8(0x0f);
    int k = 0;
    for (; k + 32 <= length; k += 32) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k));
        __m256i p = _mm256_xor_si256(
            _mm256_shuffle_epi8(lo, _mm256_and_si256(x, mask)),
            _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(x, 4), mask)));
        if (ADD)
            p = _mm256_xor_si256(p, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + k)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k), p);
    }
    // Legacy-SSE code after 256-bit code runs slowly until the upper halves are cleared.
    _mm256_zeroupper();
    tableTail<ADD>(dst + k, src + k, c, length - k);
}

// ---- GFNI affine ----

template <bool ADD>
__attribute__((target("gfni,avx2"))) static void affine32(uint8_t* dst, const uint8_t* src,
                                                          uint8_t c, int length) {
    const __m256i m = _mm256_set1_epi64x(int64_t(gf_affine[c]));
    int k = 0;
    for (; k + 32 <= length; k += 32) {
        __m256i p = _mm256_gf2p8affine_epi64_epi8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k)), m, 0);
        if (ADD)
            p = _mm256_xor_si256(p, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + k)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k), p);
    }
    _mm256_zeroupper();
    tableTail<ADD>(dst + k, src + k, c, length - k);
}

// Whole stripe at once: every vector column of the outputs is accumulated in registers over all
// data blocks, so each data byte is read once per group of outputs and each output written once.
template <int NJ>
__attribute__((target("gfni,avx2"))) static void
encodeGroup256(int length, const uint8_t* const* data, int nData, uint8_t* const* fec, int j0) {
    for (int col = 0; col + 32 <= length; col += 32) {
        __m256i acc[NJ];
        for (int j = 0; j < NJ; j++)
            acc[j] = _mm256_setzero_si256();
        for (int i = 0; i < nData; i++) {
            __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data[i] + col));
            const uint64_t* m = &gf_coef_affine[i][j0];
            for (int j = 0; j < NJ; j++)
                acc[j] = _mm256_xor_si256(
                    acc[j], _mm256_gf2p8affine_epi64_epi8(x, _mm256_set1_epi64x(int64_t(m[j])), 0));
        }
        for (int j = 0; j < NJ; j++)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(fec[j0 + j] + col), acc[j]);
    }
    _mm256_zeroupper();
}

template <int NJ>
__attribute__((target("gfni,avx512f,avx512bw"))) static void
encodeGroup512(int length, const uint8_t* const* data, int nData, uint8_t* const* fec, int j0) {
    for (int col = 0; col < length; col += 64) {
        // The last vector of a block is partial: masked loads and stores cover it exactly.
        int left = length - col;
        __mmask64 mask = left >= 64 ? ~__mmask64(0) : (__mmask64(1) << left) - 1;
        __m512i acc[NJ];
        for (int j = 0; j < NJ; j++)
            acc[j] = _mm512_setzero_si512();
        for (int i = 0; i < nData; i++) {
            __m512i x = _mm512_maskz_loadu_epi8(mask, data[i] + col);
            const uint64_t* m = &gf_coef_affine[i][j0];
            for (int j = 0; j < NJ; j++)
                acc[j] = _mm512_xor_si512(
                    acc[j], _mm512_gf2p8affine_epi64_epi8(x, _mm512_set1_epi64(int64_t(m[j])), 0));
        }
        for (int j = 0; j < NJ; j++)
            _mm512_mask_storeu_epi8(fec[j0 + j] + col, mask, acc[j]);
    }
    _mm256_zeroupper();
}

using GroupEncoder = void (*)(int, const uint8_t* const*, int, uint8_t* const*, int);

// Groups of up to eight outputs keep their accumulators in registers.
static void encodeInGroups(const GroupEncoder* byWidth, int blockSize, const uint8_t* const* data,
                           int nData, uint8_t* const* fec, int nFec) {
    for (int j0 = 0; j0 < nFec; j0 += 8) {
        int nj = nFec - j0 < 8 ? nFec - j0 : 8;
        byWidth[nj](blockSize, data, nData, fec, j0);
    }
}

static const GroupEncoder GROUPS_256[9] = {nullptr,           encodeGroup256<1>, encodeGroup256<2>,
                                           encodeGroup256<3>, encodeGroup256<4>, encodeGroup256<5>,
                                           encodeGroup256<6>, encodeGroup256<7>, encodeGroup256<8>};
static const GroupEncoder GROUPS_512[9] = {nullptr,           encodeGroup512<1>, encodeGroup512<2>,
                                           encodeGroup512<3>, encodeGroup512<4>, encodeGroup512<5>,
                                           encodeGroup512<6>, encodeGroup512<7>, encodeGroup512<8>};

static void fec_encode_fused256(int blockSize, const uint8_t* const* data, int nData,
                                uint8_t* const* fec, int nFec) {
    encodeInGroups(GROUPS_256, blockSize, data, nData, fec, nFec);
    int tail = blockSize - blockSize % 32;
    if (tail == blockSize)
        return;
    // The last bytes that do not fill a vector go through the table kernels.
    for (int j = 0; j < nFec; j++)
        gf_mul_bytes(fec[j] + tail, data[0] + tail, fec_coefficient(0, j), blockSize - tail);
    for (int i = 1; i < nData; i++)
        for (int j = 0; j < nFec; j++)
            gf_mul_add_bytes(fec[j] + tail, data[i] + tail, fec_coefficient(i, j),
                             blockSize - tail);
}

static void fec_encode_fused512(int blockSize, const uint8_t* const* data, int nData,
                                uint8_t* const* fec, int nFec) {
    encodeInGroups(GROUPS_512, blockSize, data, nData, fec, nFec);
}

template <bool ADD>
__attribute__((target("gfni,avx512f,avx512bw"))) static void
affine64(uint8_t* dst, const uint8_t* src, uint8_t c, int length) {
    const __m512i m = _mm512_set1_epi64(int64_t(gf_affine[c]));
    for (int k = 0; k < length; k += 64) {
        int left = length - k;
        __mmask64 mask = left >= 64 ? ~__mmask64(0) : (__mmask64(1) << left) - 1;
        __m512i p = _mm512_gf2p8affine_epi64_epi8(_mm512_maskz_loadu_epi8(mask, src + k), m, 0);
        if (ADD)
            p = _mm512_xor_si512(p, _mm512_maskz_loadu_epi8(mask, dst + k));
        _mm512_mask_storeu_epi8(dst + k, mask, p);
    }
    _mm256_zeroupper();
}

const GfShapeKernels GF_SHAPES[GF_SHAPE_COUNT] = {
    {"table", gf_mul_add_table, gf_mul_table, nullptr},
    {"ssse3", shuffle16<true>, shuffle16<false>, nullptr},
    {"avx2", shuffle32<true>, shuffle32<false>, nullptr},
    {"gfni", affine32<true>, affine32<false>, fec_encode_fused256},
    {"gfni512", affine64<true>, affine64<false>, fec_encode_fused512},
};

bool gf_shape_supported(int shape) {
    __builtin_cpu_init();
    switch (shape) {
    case GF_SHAPE_TABLE:
        return true;
    case GF_SHAPE_SSSE3:
        return __builtin_cpu_supports("ssse3");
    case GF_SHAPE_AVX2:
        return __builtin_cpu_supports("avx2");
    case GF_SHAPE_GFNI:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni");
    case GF_SHAPE_GFNI512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("gfni");
    default:
        return false;
    }
}
