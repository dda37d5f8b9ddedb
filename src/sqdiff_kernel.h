// Blocked squared-difference kernel. Knows nothing of R: raw pointers, sizes
// and offsets only, so it can be read, tested and timed on its own.
#ifndef VELTRIM_SQDIFF_KERNEL_H
#define VELTRIM_SQDIFF_KERNEL_H

#include <cstddef>

// Scores the `n` consecutive cells c0 ... c0 + n - 1 (contiguous along the
// first grid axis) against each of the `L` lags. `z` holds `T` series
// positions of `N` cells each, column-major; `offsets` are the lags' linear
// offsets. On return acc[i * n + j] is the sum over t of
// (z[c0 + j + N t] - z[c0 + j + offsets[i] + N t])^2, added one square at a
// time in ascending t, so it equals the per-cell score bit for bit.
void sqDiffRun(const double* z, std::ptrdiff_t c0, int n, const int* offsets,
               int L, std::ptrdiff_t N, int T, double* acc);

// Cells per block: the block's accumulators (L x block doubles) stay in the
// fastest caches while every series position streams through them.
int sqDiffBlockCells(int L);

#endif
