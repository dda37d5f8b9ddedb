// Blocked squared-difference kernel. Knows nothing of R: raw pointers, sizes
// and offsets only, so it can be read, tested and timed on its own.
#ifndef VELTRIM_SQDIFF_KERNEL_H
#define VELTRIM_SQDIFF_KERNEL_H

#include <cstddef>
#include <cstdint>

// Scores a block of `runs` runs of `n` cells each against each of the `L`
// lags. Run k holds the cells c0 + k * runStride + j for j < n, contiguous
// along the first grid axis. `z` holds `T` series positions of `N` cells
// each, column-major; `offsets` are the lags' linear offsets. On return
// acc[(i * runs + k) * n + j] is the sum over t of
// (z[c + N t] - z[c + offsets[i] + N t])^2 for that cell c, added one square
// at a time in ascending t, so it equals the per-cell score bit for bit.
void sqDiffRun(const double* z, std::ptrdiff_t c0, int n, int runs,
               std::ptrdiff_t runStride, const int* offsets, int L,
               std::ptrdiff_t N, int T, double* acc);

// Selection over a scored block, cell by cell but vectorisable across cells:
// for cell j, best[j] is the smallest (`minimize`) or largest score that is a
// number, ties[j] how many lags reach it (0 when no score is a number), and
// firstAt[j] the first such lag, 0-based. The tie-break draw itself is left
// to the caller, who makes it in visiting order.
void bestOfBlock(const double* acc, int L, int n, bool minimize, double* best,
                 std::int64_t* ties, std::int64_t* firstAt);

// Cells per block: the block's accumulators (L x block doubles) stay in
// cache while every series position streams through them.
int sqDiffBlockCells(int L);

#endif
