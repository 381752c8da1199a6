// Kernel shapes shared by the field, encoder and vector code.
#pragma once

#include <stdint.h>

#include "fec/fec.h"

using GfKernel = void (*)(uint8_t* dst, const uint8_t* src, uint8_t c, int length);
using GfEncoder = void (*)(int blockSize, const uint8_t* const* data, int nData,
                           uint8_t* const* fec, int nFec);

struct GfShapeKernels {
    const char* name;
    GfKernel mulAdd;  // c != 0
    GfKernel mul;     // c != 0
    GfEncoder encode; // a whole-stripe encoder, or null to use the kernels
};

// The Cauchy coefficient of data block i in FEC block j, both below FEC_MAX_BLOCKS: the inverse
// of (FEC_MAX_BLOCKS + i) ^ j, so that the data numbers and the FEC numbers never meet.
inline uint8_t fec_coefficient(int dataBlock, int fecBlock) {
    return gf_reciprocal[(FEC_MAX_BLOCKS + dataBlock) ^ fecBlock];
}

extern const GfShapeKernels GF_SHAPES[GF_SHAPE_COUNT];
extern const GfShapeKernels* gf_active;
extern uint64_t gf_affine[256];
extern uint64_t gf_coef_affine[FEC_MAX_BLOCKS][FEC_MAX_BLOCKS];

void gf_build_affine_table();
// The table shapes' own dispatch between the 8-byte and the byte loop (c != 0).
void gf_mul_add_table(uint8_t* dst, const uint8_t* src, uint8_t c, int length);
void gf_mul_table(uint8_t* dst, const uint8_t* src, uint8_t c, int length);
