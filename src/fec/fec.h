// Forward error correction over GF(2^8): field tables, block kernels, and a systematic code with
// a Cauchy coefficient matrix (encoder and decoder).
#pragma once

#include <stdint.h>

// Blocks of each kind (data, FEC) in one stripe.
constexpr int FEC_MAX_BLOCKS = 128;

// The stripe layout that the sender's encoder and the receiver's repair share: a slice's data
// blocks are dealt to its stripes in turn (block b to stripe b % stripes, at position
// b / stripes), and its FEC blocks likewise (FEC block j is number j / stripes of stripe
// j % stripes).
constexpr int fec_stripe_of(int block, int stripes) {
    return block % stripes;
}
constexpr int fec_number_of(int block, int stripes) {
    return block / stripes;
}
// Index in the slice of the block (data or FEC) at position `number` of stripe `stripe`.
constexpr int fec_block_at(int stripe, int number, int stripes) {
    return stripe + number * stripes;
}

// Builds every table; main thread, before any thread encodes. Safe to call again.
void fec_setup();

// dst[k] ^= c * src[k]; c == 0 leaves dst untouched.
void gf_mul_add_block(uint8_t* dst, const uint8_t* src, uint8_t c, int length);
// dst[k] = c * src[k]; c == 0 zero-fills dst.
void gf_mul_block(uint8_t* dst, const uint8_t* src, uint8_t c, int length);

// FEC block j = XOR over i of the GF(2^8) inverse of (128 + i) ^ j times data block i. At most
// 128 of each; nrDataBlocks == 0 writes nothing. Every block is blockSize bytes.
void fec_encode(int blockSize, const uint8_t* const* dataBlocks, int nrDataBlocks,
                uint8_t* const* fecBlocks, int nrFecBlocks);

// Rebuilds the missing data blocks (erasedBlockNos, ascending) of a stripe from as many FEC
// blocks (numbers fecBlockNos). The FEC buffers are used as working storage.
// The caller guarantees: nr_fec_blocks (at most FEC_MAX_BLOCKS) FEC blocks with distinct numbers
// below FEC_MAX_BLOCKS, and as many erasures, distinct, ascending and below nrDataBlocks, whose
// dataBlocks buffers are writable; the other data blocks hold what was received. Then the
// coefficient matrix is always invertible. A breach ends the process through an assertion:
// erasures out of order or out of range fail "nr_fec_blocks == erasedIdx"; a repeated FEC number
// makes the matrix singular, which prints "XXX pivot not found!" and "Pivot not found" with the
// rows and columns to standard error first. Any thread, once fec_setup has run.
void fec_decode(int blockSize, uint8_t* const* dataBlocks, int nrDataBlocks,
                uint8_t* const* fecBlocks, const int* fecBlockNos, const int* erasedBlockNos,
                int16_t nr_fec_blocks);
