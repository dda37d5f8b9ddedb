// Ties are decided by exact equality of scores, so each square must be rounded
// before it is added (see exact_float.h). The pragma comes before every
// include so all functions here share one set of options.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "sqdiff_kernel.h"
#include "exact_float.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// GCC and clang vector types: four lanes, lowered to whatever the target has
// (two SSE2 registers by default on x86-64, one AVX register in the AVX2
// clone below, NEON pairs on ARM). Every lane adds, multiplies and compares
// exactly as scalar code does, so results are the same bit for bit. Values
// move in and out, and between vector types, through memcpy only: never as
// function arguments (which keeps the calling convention out of it) and never
// through pointer casts (which break aliasing rules).
#if defined(__GNUC__)
#define VELTRIM_VECTORS 1
typedef double Vec4 __attribute__((vector_size(32)));
typedef std::int64_t Mask4 __attribute__((vector_size(32)));
#endif

// Where the compiler and loader support it, an AVX2 clone is chosen at load
// time on CPUs that have it; it gives the same results, since AVX2 brings no
// fused multiply-add of its own and contraction is off.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__GLIBC__)
#define VELTRIM_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VELTRIM_CLONES
#endif

namespace {

// acc[j] += (centre[j + u N] - centre[j + u N + offset])^2 for u = 0 ... NT - 1
// in that order, j < n: NT consecutive series positions of one lag over the
// block. Taking several positions per pass keeps each accumulator in a
// register across them (the order of additions per sum is unchanged) and so
// cuts the traffic to the accumulators.
template <int NT>
inline void addSquares(const double* centre, std::ptrdiff_t N, std::ptrdiff_t offset,
                       double* acc, int n) {
  int j = 0;
#ifdef VELTRIM_VECTORS
  for (; j + 4 <= n; j += 4) {
    Vec4 a;
    std::memcpy(&a, acc + j, sizeof a);
    for (int u = 0; u < NT; ++u) {
      Vec4 c, b;
      std::memcpy(&c, centre + u * N + j, sizeof c);
      std::memcpy(&b, centre + u * N + offset + j, sizeof b);
      const Vec4 d = c - b;
      a += roundedHere(d * d);
    }
    std::memcpy(acc + j, &a, sizeof a);
  }
#endif
  for (; j < n; ++j) {
    double a = acc[j];
    for (int u = 0; u < NT; ++u) {
      const double d = centre[u * N + j] - centre[u * N + offset + j];
      a += roundedHere(d * d);
    }
    acc[j] = a;
  }
}

// best[j] = the better of best[j] and scores[j]: a NaN best is replaced by
// any number, a NaN score never replaces a number, an equal score keeps the
// earlier one. Branch-free, since on real data the outcome is unpredictable.
template <bool Minimize>
inline void foldBest(const double* scores, double* best, int n) {
  int j = 0;
#ifdef VELTRIM_VECTORS
  for (; j + 4 <= n; j += 4) {
    Vec4 s, b;
    Mask4 sBits, bBits;
    std::memcpy(&s, scores + j, sizeof s);
    std::memcpy(&b, best + j, sizeof b);
    std::memcpy(&sBits, &s, sizeof s);
    std::memcpy(&bBits, &b, sizeof b);
    const Mask4 take = (Minimize ? s < b : s > b) | (b != b);
    const Mask4 out = (sBits & take) | (bBits & ~take);
    std::memcpy(best + j, &out, sizeof out);
  }
#endif
  for (; j < n; ++j) {
    const double s = scores[j];
    const double b = best[j];
    if ((Minimize ? s < b : s > b) || b != b) best[j] = s;
  }
}

// For the lag `lag`: ties[j] += 1 and firstAt[j] = lag where scores[j] is the
// best. Lags are passed last to first, so firstAt ends at the first tie.
inline void countTies(const double* scores, const double* best, std::int64_t lag,
                      std::int64_t* ties, std::int64_t* firstAt, int n) {
  int j = 0;
#ifdef VELTRIM_VECTORS
  const Mask4 lagVec = {lag, lag, lag, lag};
  for (; j + 4 <= n; j += 4) {
    Vec4 s, b;
    Mask4 t, f;
    std::memcpy(&s, scores + j, sizeof s);
    std::memcpy(&b, best + j, sizeof b);
    std::memcpy(&t, ties + j, sizeof t);
    std::memcpy(&f, firstAt + j, sizeof f);
    const Mask4 hit = s == b;  // all bits set where equal
    t -= hit;
    f = (lagVec & hit) | (f & ~hit);
    std::memcpy(ties + j, &t, sizeof t);
    std::memcpy(firstAt + j, &f, sizeof f);
  }
#endif
  for (; j < n; ++j) {
    if (scores[j] == best[j]) {
      ++ties[j];
      firstAt[j] = lag;
    }
  }
}

}  // namespace

VELTRIM_CLONES
void sqDiffRun(const double* z, std::ptrdiff_t c0, int n, int runs,
               std::ptrdiff_t runStride, const int* offsets, int L,
               std::ptrdiff_t N, int T, double* acc) {
  const std::ptrdiff_t cells = static_cast<std::ptrdiff_t>(runs) * n;
  std::fill(acc, acc + L * cells, 0.0);
  // Series positions outermost (four at a time) keep each (cell, lag) sum in
  // ascending t; the runs of a block share most of their neighbours, so each
  // series position of z is read from memory about once per block rather
  // than once per run and lag.
  const int step = 4;
  for (int t = 0; t < T; t += step) {
    const int nt = std::min(step, T - t);
    for (int k = 0; k < runs; ++k) {
      const double* centre = z + c0 + k * runStride + N * t;
      for (int i = 0; i < L; ++i) {
        double* a = acc + i * cells + static_cast<std::ptrdiff_t>(k) * n;
        switch (nt) {
          case 4: addSquares<4>(centre, N, offsets[i], a, n); break;
          case 3: addSquares<3>(centre, N, offsets[i], a, n); break;
          case 2: addSquares<2>(centre, N, offsets[i], a, n); break;
          default: addSquares<1>(centre, N, offsets[i], a, n); break;
        }
      }
    }
  }
}

VELTRIM_CLONES
void bestOfBlock(const double* acc, int L, int n, bool minimize, double* best,
                 std::int64_t* ties, std::int64_t* firstAt) {
  std::copy(acc, acc + n, best);
  for (int i = 1; i < L; ++i) {
    const double* scores = acc + static_cast<std::ptrdiff_t>(i) * n;
    if (minimize) {
      foldBest<true>(scores, best, n);
    } else {
      foldBest<false>(scores, best, n);
    }
  }
  std::fill(ties, ties + n, 0);
  std::fill(firstAt, firstAt + n, 0);
  for (int i = L - 1; i >= 0; --i) {
    countTies(acc + static_cast<std::ptrdiff_t>(i) * n, best, i, ties, firstAt, n);
  }
}

int sqDiffBlockCells(int L) {
  // About 128 KiB of accumulators up to 256 lags (the 64-cell floor makes it
  // 512 bytes per lag beyond): they stay in the second-level cache, and
  // a block spans enough runs that neighbouring runs share their reads of z
  // (which matters most for long series, whose planes do not stay cached).
  const int target = 16384 / std::max(L, 1);
  return std::min(1 << 16, std::max(64, target));
}
