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

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

// The variants. One generic kernel, written on GCC and clang vector types, is
// compiled three times over:
// - Portable: four-double vectors lowered to whatever the baseline target has
//   (two SSE2 registers on x86-64, NEON pairs on ARM); scalar code where the
//   compiler has no vector types.
// - Avx2 and Avx512 (x86-64, GCC or clang): the same code in functions built
//   for AVX2 (one register per four doubles) and AVX-512F (one per eight).
// Every lane subtracts, multiplies, adds and compares exactly as scalar code
// does, and each square passes a register barrier before it is added, so no
// variant can fuse a multiply into an add (AVX-512F brings fused
// multiply-adds of its own) and all give the same scores bit for bit.
// Values move in and out of vectors through memcpy only: never as function
// arguments (which keeps the calling convention out of it) and never through
// pointer casts (which break aliasing rules).
//
// Which variant runs is decided by the caller (search.cpp, once per search):
// the widest that sqDiffVariantAvailable() allows, which asks the CPU through
// the compiler's __builtin_cpu_supports (it also checks that the operating
// system saves the wide registers).
#if defined(__GNUC__)
#define VELTRIM_VECTORS 1
#define VELTRIM_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define VELTRIM_ALWAYS_INLINE inline
#endif

#if defined(__GNUC__) && defined(__x86_64__)
#define VELTRIM_X86_VARIANTS 1
#define VELTRIM_TARGET_AVX2 __attribute__((target("avx2")))
#define VELTRIM_TARGET_AVX512 __attribute__((target("avx512f")))
#endif

namespace {

#ifdef VELTRIM_VECTORS
typedef double Vec2 __attribute__((vector_size(16)));
typedef double Vec4 __attribute__((vector_size(32)));
typedef std::int64_t Mask4 __attribute__((vector_size(32)));
typedef double Vec8 __attribute__((vector_size(64)));
typedef std::int64_t Mask8 __attribute__((vector_size(64)));
#endif

// What differs between the variants: the vector type, how a value is pinned
// to a register, and how many lags are scored together. Lags per group: as
// many accumulators as the register file holds beside the centre and the
// neighbour values.
struct PortableArith {
#ifdef VELTRIM_VECTORS
  typedef Vec4 Vec;
  typedef Mask4 Mask;
#endif
  static const int W = 4;
  static const int Group = 4;
  template <class T>
  static VELTRIM_ALWAYS_INLINE void round(T& x) {
#ifdef VELTRIM_BARRIER_REG
    // (Without a fused multiply-add on the target there is nothing to stop,
    // and a four-double vector passed by value to roundedHere would change
    // the calling convention.)
    x = roundedHere(x);
#else
    (void)x;
#endif
  }
};

#ifdef VELTRIM_X86_VARIANTS
struct Avx2Arith {
  typedef Vec4 Vec;
  typedef Mask4 Mask;
  static const int W = 4;
  static const int Group = 12;
  template <class T>
  static VELTRIM_ALWAYS_INLINE void round(T& x) {
    __asm__("" : "+x"(x));
  }
};

struct Avx512Arith {
  typedef Vec8 Vec;
  typedef Mask8 Mask;
  static const int W = 8;
  static const int Group = 24;
  template <class T>
  static VELTRIM_ALWAYS_INLINE void round(T& x) {
    __asm__("" : "+v"(x));
  }
};
#endif

// Series positions per pass over a block, and cells per stretch of a run
// within a pass: a stretch's centre and neighbour values for the pass stay in
// the first-level cache while every group of lags reads them.
const int passPositions = 8;
const int stretchCells = 128;

// For the G lags offsets[0 ... G - 1] and the n cells of a stretch: acc[g *
// accStride + j] += (centre[j + u N] - centre[j + u N + offsets[g]])^2 for
// u = 0 ... nt - 1 in that order (or starts from +0 when `fresh`). The G
// sums of a vector of cells stay in registers across the nt positions; the
// order of additions per sum is unchanged.
// A pass reads one stream per series position and row of neighbours (24
// for the queen's lags, 56 for a 7 x 7 square), more than the hardware
// prefetchers follow; each is fetched 512 bytes ahead by hand. The address
// is formed as an integer: it may lie past the end of z, and a prefetch
// never faults.
VELTRIM_ALWAYS_INLINE void prefetchAhead(const double* p) {
#if defined(__GNUC__)
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + 512));
#else
  (void)p;
#endif
}

#ifdef VELTRIM_VECTORS
// One vector of cells (of type V) of addSquaresGroup, below.
template <class A, class V, int G>
VELTRIM_ALWAYS_INLINE void addSquaresVector(const double* centre, std::ptrdiff_t N,
                                            const int* offsets, int nt, bool fresh,
                                            double* acc, std::ptrdiff_t accStride) {
  V a[G];
#pragma GCC unroll 32
  for (int g = 0; g < G; ++g) {
    if (fresh) {
      a[g] = V{};
    } else {
      std::memcpy(&a[g], acc + g * accStride, sizeof(V));
    }
  }
  for (int u = 0; u < nt; ++u) {
    const double* p = centre + u * N;
    V c;
    std::memcpy(&c, p, sizeof c);
    prefetchAhead(p);
#pragma GCC unroll 32
    for (int g = 0; g < G; ++g) {
      prefetchAhead(p + offsets[g]);
      V b;
      std::memcpy(&b, p + offsets[g], sizeof b);
      V d = c - b;
      d = d * d;
      A::round(d);
      a[g] += d;
    }
  }
#pragma GCC unroll 32
  for (int g = 0; g < G; ++g) std::memcpy(acc + g * accStride, &a[g], sizeof(V));
}
#endif

// For the G lags offsets[0 ... G - 1] and the n cells of a stretch: acc[g *
// accStride + j] += (centre[j + u N] - centre[j + u N + offsets[g]])^2 for
// u = 0 ... nt - 1 in that order (or starts from +0 when `fresh`). The G
// sums of a vector of cells stay in registers across the nt positions; the
// order of additions per sum is unchanged. The last cells of a stretch go in
// narrower vectors (four, then two doubles) and at most one alone.
template <class A, int G>
VELTRIM_ALWAYS_INLINE void addSquaresGroup(const double* centre, std::ptrdiff_t N,
                                           const int* offsets, int nt, bool fresh,
                                           double* acc, std::ptrdiff_t accStride, int n) {
  int j = 0;
#ifdef VELTRIM_VECTORS
  const int W = A::W;
  for (; j + W <= n; j += W) {
    addSquaresVector<A, typename A::Vec, G>(centre + j, N, offsets, nt, fresh, acc + j, accStride);
  }
  if (W > 4 && j + 4 <= n) {
    addSquaresVector<A, Vec4, G>(centre + j, N, offsets, nt, fresh, acc + j, accStride);
    j += 4;
  }
  if (j + 2 <= n) {
    addSquaresVector<A, Vec2, G>(centre + j, N, offsets, nt, fresh, acc + j, accStride);
    j += 2;
  }
#endif
  for (; j < n; ++j) {
    for (int g = 0; g < G; ++g) {
      double a = fresh ? 0.0 : acc[g * accStride + j];
      for (int u = 0; u < nt; ++u) {
        const double d = centre[u * N + j] - centre[u * N + offsets[g] + j];
        double s = d * d;
        A::round(s);
        a += s;
      }
      acc[g * accStride + j] = a;
    }
  }
}

// addSquaresGroup<A, g> for a group size g known only at run time.
template <class A, int G>
struct GroupOf {
  static VELTRIM_ALWAYS_INLINE void add(int g, const double* centre, std::ptrdiff_t N,
                                        const int* offsets, int nt, bool fresh, double* acc,
                                        std::ptrdiff_t accStride, int n) {
    if (g == G) {
      addSquaresGroup<A, G>(centre, N, offsets, nt, fresh, acc, accStride, n);
    } else {
      GroupOf<A, G - 1>::add(g, centre, N, offsets, nt, fresh, acc, accStride, n);
    }
  }
};

template <class A>
struct GroupOf<A, 0> {
  static VELTRIM_ALWAYS_INLINE void add(int, const double*, std::ptrdiff_t, const int*, int,
                                        bool, double*, std::ptrdiff_t, int) {}
};

template <class A>
VELTRIM_ALWAYS_INLINE void sqDiffRunWith(const double* z, std::ptrdiff_t c0, int n, int runs,
                                         std::ptrdiff_t runStride, const int* offsets, int L,
                                         std::ptrdiff_t N, int T, double* acc) {
  const std::ptrdiff_t cells = static_cast<std::ptrdiff_t>(runs) * n;
  if (T == 0 || L == 0) {
    std::fill(acc, acc + L * cells, 0.0);
    return;
  }
  // Groups as even as possible (49 lags in 24s: 17, 16, 16), so that no group
  // is left to read the centre values for one or two lags.
  const int groups = (L + A::Group - 1) / A::Group;
  // Series positions outermost keep each (cell, lag) sum in ascending t; the
  // runs of a block share most of their neighbours, so each series position
  // of z is read from memory about once per block.
  for (int t = 0; t < T; t += passPositions) {
    const int nt = std::min(passPositions, T - t);
    const bool fresh = t == 0;
    for (int k = 0; k < runs; ++k) {
      const double* centre = z + c0 + k * runStride + N * t;
      double* runAcc = acc + static_cast<std::ptrdiff_t>(k) * n;
      for (int j0 = 0; j0 < n; j0 += stretchCells) {
        const int nj = std::min(stretchCells, n - j0);
        int i = 0;
        for (int q = 0; q < groups; ++q) {
          const int g = L / groups + (q < L % groups ? 1 : 0);
          GroupOf<A, A::Group>::add(g, centre + j0, N, offsets + i, nt, fresh,
                                    runAcc + i * cells + j0, cells, nj);
          i += g;
        }
      }
    }
  }
}

// Selection over the block: for each vector of cells, one sweep over the
// lags for the best score and one back for the ties, in registers. A NaN
// best is replaced by any number, a NaN score never replaces a number, an
// equal score keeps the earlier one; branch-free, since on real data the
// outcome is unpredictable. Lags are swept last to first for the ties, so
// the index ends at the first.
template <class A, bool Minimize>
VELTRIM_ALWAYS_INLINE std::int64_t bestOfBlockWith(const double* const* rows, int L, int n,
                                                   double* best, std::int32_t* ties,
                                                   std::int32_t* index, std::int32_t none) {
  std::int64_t tied = 0;
  int j = 0;
#ifdef VELTRIM_VECTORS
  typedef typename A::Vec V;
  typedef typename A::Mask M;
  const int W = A::W;
  for (; j + W <= n; j += W) {
    V b;
    std::memcpy(&b, rows[0] + j, sizeof b);
    for (int i = 1; i < L; ++i) {
      V s;
      M sBits, bBits;
      std::memcpy(&s, rows[i] + j, sizeof s);
      std::memcpy(&sBits, &s, sizeof s);
      std::memcpy(&bBits, &b, sizeof b);
      const M take = (Minimize ? s < b : s > b) | (b != b);
      const M out = (sBits & take) | (bBits & ~take);
      std::memcpy(&b, &out, sizeof b);
    }
    M t = M{};
    M f = M{};
    for (int i = L - 1; i >= 0; --i) {
      V s;
      std::memcpy(&s, rows[i] + j, sizeof s);
      const M hit = s == b;  // all bits set where equal
      const M lag = M{} + static_cast<std::int64_t>(i + 1);
      t -= hit;
      f = (lag & hit) | (f & ~hit);
    }
    std::memcpy(best + j, &b, sizeof b);
    for (int k = 0; k < W; ++k) {
      ties[j + k] = static_cast<std::int32_t>(t[k]);
      index[j + k] = t[k] == 0 ? none : static_cast<std::int32_t>(f[k]);
      tied += t[k] > 1;
    }
  }
#endif
  for (; j < n; ++j) {
    double b = rows[0][j];
    for (int i = 1; i < L; ++i) {
      const double s = rows[i][j];
      if ((Minimize ? s < b : s > b) || b != b) b = s;
    }
    std::int32_t t = 0;
    std::int32_t f = 0;
    for (int i = L - 1; i >= 0; --i) {
      if (rows[i][j] == b) {
        ++t;
        f = i + 1;
      }
    }
    best[j] = b;
    ties[j] = t;
    index[j] = t == 0 ? none : f;
    tied += t > 1;
  }
  return tied;
}

template <class A>
VELTRIM_ALWAYS_INLINE std::int64_t bestOfBlockFor(const double* const* rows, int L, int n,
                                                  bool minimize, double* best,
                                                  std::int32_t* ties, std::int32_t* index,
                                                  std::int32_t none) {
  return minimize ? bestOfBlockWith<A, true>(rows, L, n, best, ties, index, none)
                  : bestOfBlockWith<A, false>(rows, L, n, best, ties, index, none);
}

// The compiled variants.

void sqDiffRunPortable(const double* z, std::ptrdiff_t c0, int n, int runs,
                       std::ptrdiff_t runStride, const int* offsets, int L, std::ptrdiff_t N,
                       int T, double* acc) {
  sqDiffRunWith<PortableArith>(z, c0, n, runs, runStride, offsets, L, N, T, acc);
}

std::int64_t bestOfBlockPortable(const double* const* rows, int L, int n, bool minimize,
                                 double* best, std::int32_t* ties, std::int32_t* index,
                                 std::int32_t none) {
  return bestOfBlockFor<PortableArith>(rows, L, n, minimize, best, ties, index, none);
}

#ifdef VELTRIM_X86_VARIANTS
VELTRIM_TARGET_AVX2
void sqDiffRunAvx2(const double* z, std::ptrdiff_t c0, int n, int runs,
                   std::ptrdiff_t runStride, const int* offsets, int L, std::ptrdiff_t N,
                   int T, double* acc) {
  sqDiffRunWith<Avx2Arith>(z, c0, n, runs, runStride, offsets, L, N, T, acc);
}

VELTRIM_TARGET_AVX2
std::int64_t bestOfBlockAvx2(const double* const* rows, int L, int n, bool minimize, double* best,
                             std::int32_t* ties, std::int32_t* index, std::int32_t none) {
  return bestOfBlockFor<Avx2Arith>(rows, L, n, minimize, best, ties, index, none);
}

VELTRIM_TARGET_AVX512
void sqDiffRunAvx512(const double* z, std::ptrdiff_t c0, int n, int runs,
                     std::ptrdiff_t runStride, const int* offsets, int L, std::ptrdiff_t N,
                     int T, double* acc) {
  sqDiffRunWith<Avx512Arith>(z, c0, n, runs, runStride, offsets, L, N, T, acc);
}

// The generic selection would compare into vectors of lane masks, which
// AVX-512F lacks (it compares into mask registers), and compilers then fall
// back to one lane at a time; this is the same rule on mask registers. The
// comparisons are the ordered ones, false where either side is NaN, as in C.
template <bool Minimize>
VELTRIM_TARGET_AVX512 std::int64_t bestOfBlockAvx512With(const double* const* rows, int L, int n,
                                                         double* best, std::int32_t* ties,
                                                         std::int32_t* index,
                                                         std::int32_t none) {
  const int better = Minimize ? _CMP_LT_OQ : _CMP_GT_OQ;
  const __m512i zero = _mm512_setzero_si512();
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i missing = _mm512_set1_epi64(none);
  std::int64_t tied = 0;
  for (int j = 0; j < n; j += 8) {
    const int m = std::min(8, n - j);
    const __mmask8 lanes = static_cast<__mmask8>((1u << m) - 1u);
    __m512d b = _mm512_maskz_loadu_pd(lanes, rows[0] + j);
    for (int i = 1; i < L; ++i) {
      const __m512d s = _mm512_maskz_loadu_pd(lanes, rows[i] + j);
      const __mmask8 take = static_cast<__mmask8>(_mm512_cmp_pd_mask(s, b, better) |
                                                  _mm512_cmp_pd_mask(b, b, _CMP_UNORD_Q));
      b = _mm512_mask_blend_pd(take, b, s);
    }
    __m512i t = zero;
    __m512i f = zero;
    for (int i = L - 1; i >= 0; --i) {
      const __m512d s = _mm512_maskz_loadu_pd(lanes, rows[i] + j);
      const __mmask8 hit = _mm512_cmp_pd_mask(s, b, _CMP_EQ_OQ);
      t = _mm512_mask_add_epi64(t, hit, t, one);
      f = _mm512_mask_mov_epi64(f, hit, _mm512_set1_epi64(i + 1));
    }
    f = _mm512_mask_mov_epi64(f, _mm512_cmpeq_epi64_mask(t, zero), missing);
    _mm512_mask_storeu_pd(best + j, lanes, b);
    _mm512_mask_cvtepi64_storeu_epi32(ties + j, lanes, t);
    _mm512_mask_cvtepi64_storeu_epi32(index + j, lanes, f);
    tied += __builtin_popcount(static_cast<unsigned>(_mm512_cmpgt_epi64_mask(t, one) & lanes));
  }
  return tied;
}

VELTRIM_TARGET_AVX512
std::int64_t bestOfBlockAvx512(const double* const* rows, int L, int n, bool minimize, double* best,
                               std::int32_t* ties, std::int32_t* index, std::int32_t none) {
  return minimize ? bestOfBlockAvx512With<true>(rows, L, n, best, ties, index, none)
                  : bestOfBlockAvx512With<false>(rows, L, n, best, ties, index, none);
}
#endif

}  // namespace

bool sqDiffVariantAvailable(SqDiffVariant variant) {
  switch (variant) {
    case SqDiffVariant::Portable:
      return true;
#ifdef VELTRIM_X86_VARIANTS
    case SqDiffVariant::Avx2:
      return __builtin_cpu_supports("avx2");
    case SqDiffVariant::Avx512:
      return __builtin_cpu_supports("avx512f");
#endif
    default:
      return false;
  }
}

SqDiffVariant widestSqDiffVariant() {
  if (sqDiffVariantAvailable(SqDiffVariant::Avx512)) return SqDiffVariant::Avx512;
  if (sqDiffVariantAvailable(SqDiffVariant::Avx2)) return SqDiffVariant::Avx2;
  return SqDiffVariant::Portable;
}

const char* sqDiffVariantName(SqDiffVariant variant) {
  switch (variant) {
    case SqDiffVariant::Avx2:
      return "avx2";
    case SqDiffVariant::Avx512:
      return "avx512";
    default:
      return "portable";
  }
}

void sqDiffRun(SqDiffVariant variant, const double* z, std::ptrdiff_t c0, int n, int runs,
               std::ptrdiff_t runStride, const int* offsets, int L, std::ptrdiff_t N, int T,
               double* acc) {
#ifdef VELTRIM_X86_VARIANTS
  if (variant == SqDiffVariant::Avx512) {
    sqDiffRunAvx512(z, c0, n, runs, runStride, offsets, L, N, T, acc);
    return;
  }
  if (variant == SqDiffVariant::Avx2) {
    sqDiffRunAvx2(z, c0, n, runs, runStride, offsets, L, N, T, acc);
    return;
  }
#endif
  (void)variant;
  sqDiffRunPortable(z, c0, n, runs, runStride, offsets, L, N, T, acc);
}

std::int64_t bestOfBlock(SqDiffVariant variant, const double* const* rows, int L, int n,
                         bool minimize, double* best, std::int32_t* ties,
                         std::int32_t* index, std::int32_t none) {
#ifdef VELTRIM_X86_VARIANTS
  if (variant == SqDiffVariant::Avx512) {
    return bestOfBlockAvx512(rows, L, n, minimize, best, ties, index, none);
  }
  if (variant == SqDiffVariant::Avx2) {
    return bestOfBlockAvx2(rows, L, n, minimize, best, ties, index, none);
  }
#endif
  (void)variant;
  return bestOfBlockPortable(rows, L, n, minimize, best, ties, index, none);
}

int sqDiffBlockCells(int L) {
  // About 128 KiB of accumulators up to 256 lags (the 64-cell floor makes it
  // 512 bytes per lag beyond): they stay in the second-level cache, and
  // a block spans enough runs that neighbouring runs share their reads of z
  // (which matters most for long series, whose planes do not stay cached).
  const int target = 16384 / std::max(L, 1);
  return std::min(1 << 16, std::max(64, target));
}
