/*
 * Checks GF(256) arithmetic and the erasure coder that uses it, from the lookup tables up to full
 * encode and decode runs. The tables are compared with a bitwise multiplication, the block kernels
 * with a plain byte loop, and the coder with a hand-sized example and with random stripes. The
 * tables must be set up before a test reads them, and the chosen kernel shape is global state that
 * outlives a test, so the fixture handles both. Misuse that aborts the process is tested as an
 * expected death.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "fec/fec.h"
#include "fec/fec_internal.h"
#include "support/capture.h"

class Fec : public testing::Test {
  protected:
    static void SetUpTestSuite() { fec_setup(); }
    // Runs even when a fatal assertion leaves a test early, so a shape forced by one test does not
    // carry over into the next.
    void TearDown() override { gf_select_shape(GF_SHAPE_AUTO); }
};

// Reference product that uses none of the tables under test: a carry-less multiplication followed
// by reduction modulo 0x11d. For 2 * 128 the raw product is 0x100; bit 8 is set, so XOR with 0x11d
// leaves 0x1d, which is 29.
static uint8_t slowMultiply(uint8_t a, uint8_t b) {
    unsigned product = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1 << i))
            product ^= unsigned(a) << i;
    // Two 8-bit factors reach at most bit 14. The reduction must go from the top down, because
    // clearing a high bit can set lower bits that are still 8 or above: clearing bit 14 flips bits
    // 10, 9 and 8 too.
    for (int bit = 14; bit >= 8; bit--)
        if (product & (1u << bit))
            product ^= 0x11du << (bit - 8);
    return uint8_t(product);
}

TEST_F(Fec, TablesHoldTheCheckValues) {
    EXPECT_EQ(gf_power[8], 29);
    EXPECT_EQ(gf_power[254], 142);
    EXPECT_EQ(gf_logarithm[2], 1);
    EXPECT_EQ(gf_logarithm[3], 25);
    EXPECT_EQ(gf_logarithm[29], 8);
    // Zero has no logarithm. The table holds 255 there, just outside the real exponents 0 to 254.
    EXPECT_EQ(gf_logarithm[0], 255);
    EXPECT_EQ(gf_reciprocal[2], 142);
    EXPECT_EQ(gf_reciprocal[128], 27);
    EXPECT_EQ(gf_reciprocal[129], 84);
    EXPECT_EQ(gf_product[2][128], 29);
    EXPECT_EQ(gf_product[3][7], 9);
    EXPECT_EQ(fec_initialized, 1);
    for (int a = 0; a < 256; a++) {
        for (int b = 0; b < 256; b++)
            ASSERT_EQ(gf_product[a][b], slowMultiply(uint8_t(a), uint8_t(b))) << a << "*" << b;
        // Zero has no reciprocal, so it is left out.
        if (a) {
            ASSERT_EQ(gf_product[a][gf_reciprocal[a]], 1) << a;
        }
    }
    struct {
        // Two logarithms add up to at most 508; the cases cover the wraps at 255 and 510 on both
        // sides.
        int x, r;
    } mods[] = {{0, 0}, {254, 254}, {255, 0}, {256, 1}, {509, 254}, {510, 0}};
    for (auto m : mods)
        EXPECT_EQ(gf_mod255(m.x), m.r) << m.x;
}

// Every shape against the reference byte loop, on aligned and unaligned buffers and odd lengths.
TEST_F(Fec, KernelShapesAgreeByteForByte) {
    std::mt19937 rng(5);
    alignas(64) uint8_t src[2200], base[2200], expect[2200], got[2200];
    for (auto& b : src)
        b = uint8_t(rng());
    for (auto& b : base)
        b = uint8_t(rng());
    // Lengths on and around multiples of 8, 16 and 32 exercise the leftover bytes after whole
    // words or vectors. The largest length plus the largest offset, 2048 + 8, stays inside the
    // 2200-byte buffers.
    const int lengths[] = {0, 1, 7, 8, 13, 15, 16, 31, 32, 33, 64, 100, 1456, 1457, 2048};
    const int offsets[] = {0, 1, 3, 8};
    for (int shape = GF_SHAPE_TABLE; shape < GF_SHAPE_COUNT; shape++) {
        if (!gf_shape_supported(shape))
            continue;
        for (int c : {0, 1, 2, 29, 142, 255}) {
            for (int length : lengths) {
                for (int off : offsets) {
                    SCOPED_TRACE(std::string(gf_shape_name(shape)) + " c=" + std::to_string(c) +
                                 " len=" + std::to_string(length) + " off=" + std::to_string(off));
                    memcpy(expect, base, sizeof base);
                    gf_mul_add_bytes(expect + off, src + 3, uint8_t(c), length);
                    memcpy(got, base, sizeof base);
                    // Makes sure the comparison below really runs the requested shape and not
                    // another one.
                    ASSERT_EQ(gf_select_shape(shape), shape);
                    gf_mul_add_block(got + off, src + 3, uint8_t(c), length);
                    // Compares the whole buffer, not just the range worked on, so a write before
                    // the offset or past the length also fails.
                    ASSERT_EQ(memcmp(expect, got, sizeof got), 0);
                    memcpy(expect, base, sizeof base);
                    // For c = 0 the expected result is written directly as zeros instead of coming
                    // from the byte loop.
                    if (c)
                        gf_mul_bytes(expect + off, src + off, uint8_t(c), length);
                    else
                        memset(expect + off, 0, size_t(length));
                    memcpy(got, base, sizeof base);
                    gf_mul_block(got + off, src + off, uint8_t(c), length);
                    ASSERT_EQ(memcmp(expect, got, sizeof got), 0);
                }
            }
        }
    }
    // The two table loop shapes agree with each other on aligned buffers.
    memcpy(expect, base, sizeof base);
    memcpy(got, base, sizeof base);
    // 1456 is a multiple of 8, so the aligned loop has no tail to handle.
    gf_mul_add_aligned8(expect, src, 77, 1456);
    gf_mul_add_bytes(got, src, 77, 1456);
    EXPECT_EQ(memcmp(expect, got, sizeof got), 0);
    gf_mul_aligned8(expect, src, 77, 1456);
    gf_mul_bytes(got, src, 77, 1456);
    EXPECT_EQ(memcmp(expect, got, sizeof got), 0);
}

TEST_F(Fec, KernelEdgeValues) {
    uint8_t src[16], dst[16];
    for (int i = 0; i < 16; i++)
        src[i] = uint8_t(i * 17), dst[i] = uint8_t(0xa5);
    gf_mul_add_block(dst, src, 0, 16); // c = 0: untouched
    EXPECT_EQ(dst[3], 0xa5);
    gf_mul_add_block(dst, src, 1, 16); // c = 1: XOR
    EXPECT_EQ(dst[3], 0xa5 ^ 51);
    gf_mul_block(dst, src, 1, 16); // c = 1: copy
    EXPECT_EQ(memcmp(dst, src, 16), 0);
    gf_mul_block(dst, src, 0, 16); // c = 0: zeros
    EXPECT_EQ(dst[15], 0);
    // The buffer is all zeros by now and src[0] is 0, so only a nonzero marker can reveal a stray
    // write.
    dst[0] = 9;
    gf_mul_block(dst, src, 5, 0); // length 0: untouched
    EXPECT_EQ(dst[0], 9);
}

TEST_F(Fec, CoefficientsAndTheWorkedExample) {
    const uint8_t expected[4][4] = {
        {27, 84, 161, 29}, {84, 27, 29, 161}, {161, 29, 27, 84}, {29, 161, 84, 27}};
    // The coefficient of data block i in FEC block j is the reciprocal of (128 + i) ^ j.
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(gf_reciprocal[(128 + i) ^ j], expected[j][i]);
    for (int shape = GF_SHAPE_TABLE; shape < GF_SHAPE_COUNT; shape++) {
        gf_select_shape(shape);
        uint8_t d0 = 1, d1 = 2, d2 = 3, f0 = 0xee, f1 = 0xee;
        const uint8_t* data[] = {&d0, &d1, &d2};
        uint8_t* fec[] = {&f0, &f1};
        fec_encode(1, data, 3, fec, 2);
        // 27*1 ^ 84*2 ^ 161*3 = 27 ^ 168 ^ 254 = 77, and for the second row 84*1 ^ 27*2 ^ 29*3 =
        // 84 ^ 54 ^ 39 = 69.
        EXPECT_EQ(f0, 77);
        EXPECT_EQ(f1, 69);
        // Rebuild blocks 0 and 2 from FEC blocks 0 and 1.
        uint8_t lost0 = 0, lost2 = 0;
        uint8_t* blocks[] = {&lost0, &d1, &lost2};
        int fecNos[] = {0, 1}, erased[] = {0, 2};
        fec_decode(1, blocks, 3, fec, fecNos, erased, 2);
        EXPECT_EQ(lost0, 1);
        EXPECT_EQ(lost2, 3);
    }
}

TEST_F(Fec, EncoderEdgeCases) {
    std::vector<uint8_t> a(64, 3), b(64, 0xee), c(64, 0xee);
    const uint8_t* data[] = {a.data()};
    uint8_t* fec[] = {b.data(), c.data()};
    fec_encode(64, data, 0, fec, 2); // no data: outputs untouched
    EXPECT_EQ(b[0], 0xee);
    fec_encode(64, data, 1, fec, 0); // no outputs: nothing written
    fec_encode(64, data, 1, fec, 2); // one block: each output a different multiple of it
    EXPECT_EQ(b[0], gf_product[27][3]);
    EXPECT_EQ(c[63], gf_product[84][3]);
    for (int i = 0; i < 128; i++)
        for (int j = 0; j < 128; j++) {
            // With i and j below 128 the index keeps bit 7 set, so it is never 0 and the
            // coefficient always exists. A j of 128 could cancel that bit, and an i of 128 would
            // index past the table, hence the two limits checked below.
            ASSERT_NE(gf_reciprocal[(128 + i) ^ j], 0);
            ASSERT_EQ(gf_reciprocal[(128 + i) ^ j], gf_reciprocal[(128 + j) ^ i]);
        }
    EXPECT_DEATH(fec_encode(64, data, 129, fec, 2), "nrDataBlocks <= 128");
    EXPECT_DEATH(fec_encode(64, data, 1, fec, 129), "nrFecBlocks <= 128");
}

// Seeded random stripes of 1 to 128 blocks, up to the redundancy erased, rebuilt exactly, for
// every kernel shape.
TEST_F(Fec, RandomRoundTrips) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 300; round++) {
        int shape = round % GF_SHAPE_COUNT;
        gf_select_shape(shape);
        int n = 1 + int(rng() % 128), r = 1 + int(rng() % 16), len = 1 + int(rng() % 300);
        std::vector<std::vector<uint8_t>> data(static_cast<size_t>(n),
                                               std::vector<uint8_t>(static_cast<size_t>(len)));
        for (auto& block : data)
            for (auto& byte : block)
                byte = uint8_t(rng());
        std::vector<std::vector<uint8_t>> fec(static_cast<size_t>(r),
                                              std::vector<uint8_t>(static_cast<size_t>(len)));
        std::vector<const uint8_t*> dp;
        std::vector<uint8_t*> fp;
        for (auto& d : data)
            dp.push_back(d.data());
        for (auto& f : fec)
            fp.push_back(f.data());
        fec_encode(len, dp.data(), n, fp.data(), r);
        // Erase up to r data blocks; use as many FEC blocks, chosen at random.
        int lost = 1 + int(rng() % std::min(r, n));
        std::vector<int> blocks(static_cast<size_t>(n)), fecNos(static_cast<size_t>(r));
        for (int i = 0; i < n; i++)
            blocks[size_t(i)] = i;
        for (int j = 0; j < r; j++)
            fecNos[size_t(j)] = j;
        std::shuffle(blocks.begin(), blocks.end(), rng);
        std::shuffle(fecNos.begin(), fecNos.end(), rng);
        std::vector<int> erased(blocks.begin(), blocks.begin() + lost);
        // The decoder requires the erased indexes in ascending order; DecoderContractViolations
        // shows the abort otherwise. The FEC numbers may stay shuffled.
        std::sort(erased.begin(), erased.end());
        fecNos.resize(size_t(lost));
        std::vector<std::vector<uint8_t>> rebuilt = data;
        std::vector<uint8_t*> rp, work;
        // Overwrites the erased blocks, so that a decoder that left them alone could not pass on
        // the copied originals.
        for (int e : erased)
            std::fill(rebuilt[size_t(e)].begin(), rebuilt[size_t(e)].end(), 0x5a);
        for (auto& d : rebuilt)
            rp.push_back(d.data());
        std::vector<std::vector<uint8_t>> fecCopy;
        // Keeps the order of fecNos: the decoder pairs each FEC buffer with the number at the same
        // position.
        for (int j : fecNos)
            fecCopy.push_back(fec[size_t(j)]);
        for (auto& f : fecCopy)
            work.push_back(f.data());
        fec_decode(len, rp.data(), n, work.data(), fecNos.data(), erased.data(), int16_t(lost));
        ASSERT_EQ(rebuilt, data) << "round " << round << " n=" << n << " lost=" << lost;
    }
}

TEST_F(Fec, DecoderContractViolations) {
    uint8_t d0 = 0, d1 = 2, d2 = 0, f0 = 77, f1 = 77;
    uint8_t* blocks[] = {&d0, &d1, &d2};
    uint8_t* fec[] = {&f0, &f1};
    int same[] = {0, 0}, erased[] = {0, 2}, unordered[] = {2, 0}, fecNos[] = {0, 1};
    // Using FEC block 0 twice gives two equal matrix rows, which cannot be inverted. The message
    // lists FEC number 0 as row 128.
    EXPECT_DEATH(fec_decode(1, blocks, 3, fec, same, erased, 2),
                 "XXX pivot not found!\nPivot not found\nRows: 128 128 \nColumns: 0 2 \n");
    EXPECT_DEATH(fec_decode(1, blocks, 3, fec, fecNos, unordered, 2), "nr_fec_blocks == erasedIdx");
    // Blocks run from 0 to 2, so index 3 names none of them.
    int beyond[] = {0, 3};
    EXPECT_DEATH(fec_decode(1, blocks, 3, fec, fecNos, beyond, 2), "nr_fec_blocks == erasedIdx");
}

TEST_F(Fec, InvertMatrix) {
    uint8_t m[4] = {2, 3, 1, 1}; // det = 2*1 ^ 3*1 = 1
    uint8_t orig[4];
    memcpy(orig, m, 4);
    // The inverse replaces the matrix in place, which is why the original was copied first.
    ASSERT_EQ(gf_invert_matrix(m, 2), 0);
    for (int r = 0; r < 2; r++)
        for (int c = 0; c < 2; c++) {
            uint8_t sum = 0;
            // Original times inverse must give the identity matrix; addition in this field is XOR.
            for (int k = 0; k < 2; k++)
                sum ^= gf_product[orig[r * 2 + k]][m[k * 2 + c]];
            EXPECT_EQ(sum, r == c ? 1 : 0);
        }
    // Equal rows make the determinant 1 ^ 1 = 0: the call reports 1 and prints the message instead
    // of aborting.
    uint8_t singular[4] = {1, 1, 1, 1};
    std::string err = captureStderr([&] { EXPECT_EQ(gf_invert_matrix(singular, 2), 1); });
    EXPECT_EQ(err, "XXX pivot not found!\n");
}
