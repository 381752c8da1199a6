// Systematic Cauchy encoder: FEC blocks as GF(2^8) combinations of a stripe's data blocks.
#include <assert.h>

#include "fec/fec.h"
#include "fec/fec_internal.h"

void fec_encode(int blockSize, const uint8_t* const* dataBlocks, int nrDataBlocks,
                uint8_t* const* fecBlocks, int nrFecBlocks) {
    assert(fec_initialized && "fec_initialized");
    assert(nrDataBlocks <= FEC_MAX_BLOCKS && "nrDataBlocks <= 128");
    assert(nrFecBlocks <= FEC_MAX_BLOCKS && "nrFecBlocks <= 128");
    if (nrDataBlocks == 0)
        return;
    if (gf_active->encode) {
        gf_active->encode(blockSize, dataBlocks, nrDataBlocks, fecBlocks, nrFecBlocks);
        return;
    }
    // The first data block overwrites each output, so the outputs need no clearing.
    for (int j = 0; j < nrFecBlocks; j++)
        gf_mul_block(fecBlocks[j], dataBlocks[0], fec_coefficient(0, j), blockSize);
    for (int i = 1; i < nrDataBlocks; i++)
        for (int j = 0; j < nrFecBlocks; j++)
            gf_mul_add_block(fecBlocks[j], dataBlocks[i], fec_coefficient(i, j), blockSize);
}
