// Rebuilds missing data blocks of a stripe: remove the received blocks' share from the FEC
// blocks, then invert the Cauchy submatrix of the missing ones.
#include <assert.h>
#include <stdio.h>
#include <string.h>

#include "fec/fec.h"
#include "fec/fec_internal.h"

// Recovers the lost data blocks of one stripe in place. fec_decode first runs reduce, which folds
// each received data block into the FEC buffers until only the lost blocks' terms remain. It then
// runs resolve, which inverts the matrix of the remaining coefficients and multiplies it by those
// buffers into the lost blocks' storage. Addition in GF(2^8) is XOR, so adding a term a second
// time removes it. The FEC buffers carry the result from one step to the next, so the order is
// fixed.
void reduce(int blockSize, uint8_t* const* dataBlocks, int nrDataBlocks, uint8_t* const* fecBlocks,
            const int* fecBlockNos, const int* erasedBlockNos, int16_t nr_fec_blocks) {
    int erasedIdx = 0;
    for (int row = 0; row < nrDataBlocks; row++) {
        // One forward walk finds the erasures, which is why the list must ascend: with 2 and 5
        // missing, rows 2 and 5 are skipped and erasedIdx ends at 2. Given 5 before 2, the walk
        // would stick at 2 and the assert below would fail.
        if (erasedIdx < nr_fec_blocks && erasedBlockNos[erasedIdx] == row) {
            erasedIdx++;
            continue;
        }
        for (int k = 0; k < nr_fec_blocks; k++)
            gf_mul_add_block(fecBlocks[k], dataBlocks[row], fec_coefficient(row, fecBlockNos[k]),
                             blockSize);
    }
    assert(nr_fec_blocks == erasedIdx && "nr_fec_blocks == erasedIdx");
}

// Pivots end up on the diagonal, so one pivotUsed array marks finished rows and finished columns
// alike.
static bool findPivot(uint8_t* m, int k, int* pivotUsed, int* foundRow, int* foundCol) {
    for (int row = 0; row < k; row++) {
        if (pivotUsed[row] == 1)
            continue;
        for (int ix = 0; ix < k; ix++) {
            if (pivotUsed[ix] == 0 && m[row * k + ix] != 0) {
                *foundRow = row;
                *foundCol = ix;
                return true;
            }
        }
    }
    return false;
}

static void swapRows(uint8_t* m, int k, int a, int b) {
    for (int c = 0; c < k; c++) {
        uint8_t t = m[a * k + c];
        m[a * k + c] = m[b * k + c];
        m[b * k + c] = t;
    }
}

// Makes column icol a unit column except at its pivot row.
static void eliminate(uint8_t* m, int k, int icol, uint8_t* unitRow) {
    uint8_t* pivotRow = m + icol * k;
    unitRow[icol] = 1;
    // A pivot row that is already a unit row would only put back what the zeroing takes away, so
    // the work is skipped.
    if (memcmp(pivotRow, unitRow, size_t(k)) != 0) {
        for (int ix = 0; ix < k; ix++) {
            if (ix == icol)
                continue;
            uint8_t c = m[ix * k + icol];
            // Zeroed before the row is added, the entry ends as c times the scaled pivot, which is
            // the inverse's value here.
            m[ix * k + icol] = 0;
            gf_mul_add_block(m + ix * k, pivotRow, c, k);
        }
    }
    unitRow[icol] = 0;
}

// Gauss-Jordan elimination that builds the inverse in the matrix's own storage, preferring the
// diagonal entry as pivot and searching only when it is zero or its column is done.
int gf_invert_matrix(uint8_t* m, int k) {
    int pivotUsed[FEC_MAX_BLOCKS] = {}, indxr[FEC_MAX_BLOCKS], indxc[FEC_MAX_BLOCKS];
    uint8_t unitRow[FEC_MAX_BLOCKS] = {};
    for (int col = 0; col < k; col++) {
        int irow, icol;
        if (pivotUsed[col] != 1 && m[col * k + col] != 0) {
            irow = icol = col;
            pivotUsed[col] = 1;
        } else {
            if (!findPivot(m, k, pivotUsed, &irow, &icol)) {
                fprintf(stderr, "XXX pivot not found!\n");
                return 1;
            }
            pivotUsed[icol] = 1;
            if (irow != icol)
                swapRows(m, k, irow, icol);
        }
        indxr[col] = irow;
        indxc[col] = icol;
        uint8_t p = m[icol * k + icol];
        if (p != 1) {
            // Writing 1 before scaling leaves the pivot's reciprocal in this place: a 1 x 1 matrix
            // holding p becomes 1, then 1/p.
            m[icol * k + icol] = 1;
            for (int c = 0; c < k; c++)
                m[icol * k + c] = gf_product[gf_reciprocal[p]][m[icol * k + c]];
        }
        eliminate(m, k, icol, unitRow);
    }
    // Rows swapped on the way become columns to swap in the inverse, last swap first. For rows (0,
    // a) and (b, 0), the loop above leaves (1/b, 0) and (0, 1/a), and swapping the columns gives
    // (0, 1/b) and (1/a, 0).
    for (int col = k - 1; col >= 0; col--) {
        if (indxr[col] == indxc[col])
            continue;
        for (int row = 0; row < k; row++) {
            uint8_t t = m[row * k + indxr[col]];
            m[row * k + indxr[col]] = m[row * k + indxc[col]];
            m[row * k + indxc[col]] = t;
        }
    }
    return 0;
}

void resolve(int blockSize, uint8_t* const* dataBlocks, uint8_t* const* fecBlocks,
             const int* fecBlockNos, const int* erasedBlockNos, int16_t nr_fec_blocks) {
    int n = nr_fec_blocks;
    uint8_t matrix[FEC_MAX_BLOCKS * FEC_MAX_BLOCKS];
    // Rows stand for FEC blocks and columns for erased blocks; in the inverse the roles are
    // exchanged, so its row r rebuilds erasedBlockNos[r].
    for (int r = 0; r < n; r++)
        for (int c = 0; c < n; c++)
            matrix[r * n + c] = fec_coefficient(erasedBlockNos[c], fecBlockNos[r]);
    if (gf_invert_matrix(matrix, n) != 0) {
        fprintf(stderr, "Pivot not found\nRows: ");
        for (int r = 0; r < n; r++)
            fprintf(stderr, "%d ", fecBlockNos[r] + FEC_MAX_BLOCKS);
        fprintf(stderr, "\nColumns: ");
        for (int c = 0; c < n; c++)
            fprintf(stderr, "%d ", erasedBlockNos[c]);
        fprintf(stderr, "\n");
        assert(0);
    }
    if (n <= 0)
        return;
    for (int r = 0; r < n; r++) {
        uint8_t* dst = dataBlocks[erasedBlockNos[r]];
        // The first product overwrites the lost block, so its old content does not matter.
        gf_mul_block(dst, fecBlocks[0], matrix[r * n], blockSize);
        for (int c = 1; c < n; c++)
            gf_mul_add_block(dst, fecBlocks[c], matrix[r * n + c], blockSize);
    }
}

void fec_decode(int blockSize, uint8_t* const* dataBlocks, int nrDataBlocks,
                uint8_t* const* fecBlocks, const int* fecBlockNos, const int* erasedBlockNos,
                int16_t nr_fec_blocks) {
    reduce(blockSize, dataBlocks, nrDataBlocks, fecBlocks, fecBlockNos, erasedBlockNos,
           nr_fec_blocks);
    resolve(blockSize, dataBlocks, fecBlocks, fecBlockNos, erasedBlockNos, nr_fec_blocks);
}
