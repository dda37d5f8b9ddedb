// Blocked squared-difference kernel. Knows nothing of R: raw pointers, sizes
// and offsets only, so it can be read, tested and timed on its own.
#ifndef VELTRIM_SQDIFF_KERNEL_H
#define VELTRIM_SQDIFF_KERNEL_H

#include <cstddef>
#include <cstdint>

// The kernel is built several times over, for vector units of different
// widths; every variant gives the same scores bit for bit (see
// sqdiff_kernel.cpp), so the choice changes speed only.
enum class SqDiffVariant {
  Portable,  // four-double vectors as the compiler's baseline target lowers them
  Avx2,      // one 256-bit register per four doubles (x86-64)
  Avx512     // one 512-bit register per eight doubles (x86-64 with AVX-512F)
};

// Whether this build holds the variant and this CPU (and its operating
// system) can run it.
bool sqDiffVariantAvailable(SqDiffVariant variant);
// The widest available variant.
SqDiffVariant widestSqDiffVariant();
// "portable", "avx2", "avx512".
const char* sqDiffVariantName(SqDiffVariant variant);

// Scores a block of `runs` runs of `n` cells each against each of the `L`
// lags. Run k holds the cells c0 + k * runStride + j for j < n, contiguous
// along the first grid axis. `z` holds `T` series positions of `N` cells
// each, column-major; `offsets` are the lags' linear offsets. On return
// acc[(i * runs + k) * n + j] is the sum over t of
// (z[c + N t] - z[c + offsets[i] + N t])^2 for that cell c, added one square
// at a time in ascending t, so it equals the per-cell score bit for bit.
void sqDiffRun(SqDiffVariant variant, const double* z, std::ptrdiff_t c0, int n, int runs,
               std::ptrdiff_t runStride, const int* offsets, int L, std::ptrdiff_t N, int T,
               double* acc);

// Selection over a scored block of n cells, vectorised across cells, where
// rows[i][j] is lag i's score for cell j: for cell j, best[j] is the smallest (`minimize`) or largest score that is a
// number, ties[j] how many lags reach it, and index[j] the first of them
// counted from 1, or `none` when no score is a number. Returns how many cells
// tie (ties[j] > 1); their draws are left to the caller, who makes them in
// visiting order.
std::int64_t bestOfBlock(SqDiffVariant variant, const double* const* rows, int L, int n,
                         bool minimize, double* best, std::int32_t* ties,
                         std::int32_t* index, std::int32_t none);

// Cells per block: the block's accumulators (L x block doubles) stay in the
// second-level cache while every series position streams through them.
int sqDiffBlockCells(int L);

#endif
