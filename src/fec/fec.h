// Forward error correction over GF(2^8): field tables, block kernels, and a systematic code with
// a Cauchy coefficient matrix (encoder and decoder).
#pragma once

#include <stdint.h>

constexpr const char* GF_POLYNOMIAL = "101110001"; // x^8 + x^4 + x^3 + x^2 + 1
constexpr int FEC_MAX_BLOCKS = 128;

extern uint8_t gf_power[255];
extern int gf_logarithm[256];
extern uint8_t gf_reciprocal[256];
extern uint8_t gf_product[256][256];
extern int fec_initialized;

int gf_mod255(int x);
void gf_build_tables();
void gf_build_product_table();
// Builds every table; main thread, before any thread encodes. Safe to call again.
void fec_setup();

// dst[k] ^= c * src[k]; c == 0 leaves dst untouched.
void gf_mul_add_block(uint8_t* dst, const uint8_t* src, uint8_t c, int length);
// dst[k] = c * src[k]; c == 0 zero-fills dst.
void gf_mul_block(uint8_t* dst, const uint8_t* src, uint8_t c, int length);
// The two loop shapes behind the kernels, exposed for tests: 8-byte steps on 8-aligned buffers
// and lengths, 16-byte steps then single bytes otherwise.
void gf_mul_add_aligned8(uint8_t* dst, const uint8_t* src, uint8_t c, int length);
void gf_mul_add_bytes(uint8_t* dst, const uint8_t* src, uint8_t c, int length);
void gf_mul_aligned8(uint8_t* dst, const uint8_t* src, uint8_t c, int length);
void gf_mul_bytes(uint8_t* dst, const uint8_t* src, uint8_t c, int length);

// Kernel shapes. The table shapes are the reference; the others use vector instructions where
// the processor has them and give identical bytes.
enum : int {
    GF_SHAPE_AUTO = -1,
    GF_SHAPE_TABLE = 0,
    GF_SHAPE_SSSE3 = 1,
    GF_SHAPE_AVX2 = 2,
    GF_SHAPE_GFNI = 3,    // 256-bit vectors
    GF_SHAPE_GFNI512 = 4, // 512-bit vectors with masked tails
    GF_SHAPE_COUNT = 5,
};
bool gf_shape_supported(int shape);
// Uses the given shape from now on (GF_SHAPE_AUTO: the fastest the processor supports); a shape
// the processor lacks falls back to the table shape. Call while no thread encodes. Returns the
// shape in force. fec_setup picks automatically unless a shape was chosen before.
int gf_select_shape(int shape);
int gf_current_shape();
const char* gf_shape_name(int shape);

// FEC block j = XOR over i of gf_reciprocal[(128 + i) ^ j] * data block i. At most 128 of each;
// nrDataBlocks == 0 writes nothing. Every block is blockSize bytes.
void fec_encode(int blockSize, const uint8_t* const* dataBlocks, int nrDataBlocks,
                uint8_t* const* fecBlocks, int nrFecBlocks);

// Rebuilds the missing data blocks (erasedBlockNos, ascending) of a stripe from as many FEC
// blocks (numbers fecBlockNos). The FEC buffers are used as working storage.
void fec_decode(int blockSize, uint8_t* const* dataBlocks, int nrDataBlocks,
                uint8_t* const* fecBlocks, const int* fecBlockNos, const int* erasedBlockNos,
                int16_t nr_fec_blocks);
void reduce(int blockSize, uint8_t* const* dataBlocks, int nrDataBlocks, uint8_t* const* fecBlocks,
            const int* fecBlockNos, const int* erasedBlockNos, int16_t nr_fec_blocks);
void resolve(int blockSize, uint8_t* const* dataBlocks, uint8_t* const* fecBlocks,
             const int* fecBlockNos, const int* erasedBlockNos, int16_t nr_fec_blocks);
// Inverts a k x k matrix in place; 0 on success, 1 when no pivot is found.
[[nodiscard]] int gf_invert_matrix(uint8_t* matrix, int k);
