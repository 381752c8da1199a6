// The field tables, the kernel shapes and the decoder's steps, shared by the field, encoder,
// decoder and vector code, and reached by their tests and benchmarks.
#pragma once

#include <stdint.h>

#include "fec/fec.h"

constexpr const char* GF_POLYNOMIAL = "101110001"; // x^8 + x^4 + x^3 + x^2 + 1

extern uint8_t gf_power[255];
extern int gf_logarithm[256];
extern uint8_t gf_reciprocal[256];
extern uint8_t gf_product[256][256];
extern int fec_initialized;

int gf_mod255(int x);
void gf_build_tables();
void gf_build_product_table();

// The two loop shapes behind the table kernels: 8-byte steps on 8-aligned buffers and lengths,
// 16-byte steps then single bytes otherwise.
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

// The decoder's two steps: remove the received data blocks' share from the FEC blocks, then
// solve for the missing ones.
void reduce(int blockSize, uint8_t* const* dataBlocks, int nrDataBlocks, uint8_t* const* fecBlocks,
            const int* fecBlockNos, const int* erasedBlockNos, int16_t nr_fec_blocks);
void resolve(int blockSize, uint8_t* const* dataBlocks, uint8_t* const* fecBlocks,
             const int* fecBlockNos, const int* erasedBlockNos, int16_t nr_fec_blocks);
// Inverts a k x k matrix in place; 0 on success, 1 when no pivot is found.
[[nodiscard]] int gf_invert_matrix(uint8_t* matrix, int k);

// The Cauchy coefficient of data block i in FEC block j, both below FEC_MAX_BLOCKS: the inverse
// of (FEC_MAX_BLOCKS + i) ^ j, so that the data numbers and the FEC numbers never meet.
inline uint8_t fec_coefficient(int dataBlock, int fecBlock) {
    return gf_reciprocal[(FEC_MAX_BLOCKS + dataBlock) ^ fecBlock];
}

using GfKernel = void (*)(uint8_t* dst, const uint8_t* src, uint8_t c, int length);
using GfEncoder = void (*)(int blockSize, const uint8_t* const* data, int nData,
                           uint8_t* const* fec, int nFec);

struct GfShapeKernels {
    const char* name;
    GfKernel mulAdd;  // c != 0
    GfKernel mul;     // c != 0
    GfEncoder encode; // a whole-stripe encoder, or null to use the kernels
};

extern const GfShapeKernels GF_SHAPES[GF_SHAPE_COUNT];
extern const GfShapeKernels* gf_active;
extern uint64_t gf_affine[256];
extern uint64_t gf_coef_affine[FEC_MAX_BLOCKS][FEC_MAX_BLOCKS];

void gf_build_affine_table();
// The table shapes' own dispatch between the 8-byte and the byte loop (c != 0).
void gf_mul_add_table(uint8_t* dst, const uint8_t* src, uint8_t c, int length);
void gf_mul_table(uint8_t* dst, const uint8_t* src, uint8_t c, int length);
