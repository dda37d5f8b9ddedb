// The kernel's variants and their dispatch. sqdiff_kernel_body.h holds the
// code: included below once per variant, in a namespace that defines `Arith`.
#include "fp_contract_off.h"

#include "sqdiff_kernel.h"
#include "exact_float.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

// The variants. One generic kernel (sqdiff_kernel_body.h), written on GCC
// and clang vector types, is compiled three times over, each time in a
// namespace of its own with its own `Arith`:
// - portable_variant: four-double vectors lowered to whatever the baseline
//   target has (two SSE2 registers on x86-64, NEON pairs on ARM); scalar
//   code where the compiler has no vector types.
// - avx2_variant and avx512_variant (x86-64, GCC or clang): the same code
//   with every function built for AVX2 (one register per four doubles) or
//   AVX-512F (one per eight), through a target pragma around the inclusion;
//   the AVX-512 selection is written on mask registers.
// Every lane subtracts, multiplies, adds and compares exactly as scalar code
// does, and each square passes a register barrier before it is added, so no
// variant can fuse a multiply into an add (AVX-512F brings fused
// multiply-adds of its own) and all give the same scores bit for bit.
// Values move in and out of vectors through memcpy only: never as function
// arguments (which keeps the calling convention out of it) and never through
// pointer casts (which break aliasing rules).
//
// Which variant runs is decided by the caller, once per search
// (chooseSqDiffVariant() in kernel_choice.cpp): the widest that
// sqDiffVariantAvailable() allows, which asks the CPU through the compiler's
// __builtin_cpu_supports (that also checks that the operating system saves
// the wide registers), unless the environment variable VELTRIM_KERNEL names
// one. The tests reach each variant the machine runs through that variable
// and compare them with the per-cell rule (test-kernel-variants.R).
#if defined(__GNUC__)
#define VELTRIM_VECTORS 1
#define VELTRIM_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define VELTRIM_ALWAYS_INLINE inline
#endif

#if defined(__GNUC__) && defined(__x86_64__)
#define VELTRIM_X86_VARIANTS 1
#endif

namespace {

#ifdef VELTRIM_VECTORS
typedef double Vec2 __attribute__((vector_size(16)));
typedef double Vec4 __attribute__((vector_size(32)));
typedef std::int64_t Mask4 __attribute__((vector_size(32)));
typedef double Vec8 __attribute__((vector_size(64)));
typedef std::int64_t Mask8 __attribute__((vector_size(64)));
#endif

// Series positions per pass over a block, and cells per stretch of a run
// within a pass: a stretch's centre and neighbour values for the pass stay in
// the first-level cache while every group of lags reads them.
const int passPositions = 8;
const int stretchCells = 128;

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

// What differs between the variants: the vector type, how a value is pinned
// to a register, and how many lags are scored together. Lags per group: as
// many accumulators as the register file holds beside the centre and the
// neighbour values.

namespace portable_variant {
struct Arith {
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
#include "sqdiff_kernel_body.h"

std::int64_t bestOfBlockHere(const double* const* rows, int L, int n, bool minimize,
                             double* best, std::int32_t* ties, std::int32_t* index,
                             std::int32_t none) {
  return bestOfBlockFor<Arith>(rows, L, n, minimize, best, ties, index, none);
}
}  // namespace portable_variant

#ifdef VELTRIM_X86_VARIANTS
// Every function from here to the matching pop is built for AVX2.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2_variant {
struct Arith {
  typedef Vec4 Vec;
  typedef Mask4 Mask;
  static const int W = 4;
  static const int Group = 12;
  template <class T>
  static VELTRIM_ALWAYS_INLINE void round(T& x) {
    __asm__("" : "+x"(x));
  }
};
#include "sqdiff_kernel_body.h"

std::int64_t bestOfBlockHere(const double* const* rows, int L, int n, bool minimize,
                             double* best, std::int32_t* ties, std::int32_t* index,
                             std::int32_t none) {
  return bestOfBlockFor<Arith>(rows, L, n, minimize, best, ties, index, none);
}
}  // namespace avx2_variant
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// And from here to the matching pop, for AVX-512F.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace avx512_variant {
struct Arith {
  typedef Vec8 Vec;
  typedef Mask8 Mask;
  static const int W = 8;
  static const int Group = 24;
  template <class T>
  static VELTRIM_ALWAYS_INLINE void round(T& x) {
    __asm__("" : "+v"(x));
  }
};
#include "sqdiff_kernel_body.h"

// The generic selection would compare into vectors of lane masks, which
// AVX-512F lacks (it compares into mask registers), and compilers then fall
// back to one lane at a time; this is the same rule on mask registers. The
// comparisons are the ordered ones, false where either side is NaN, as in C.
template <bool Minimize>
std::int64_t bestOfBlockMasked(const double* const* rows, int L, int n,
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


std::int64_t bestOfBlockHere(const double* const* rows, int L, int n, bool minimize,
                             double* best, std::int32_t* ties, std::int32_t* index,
                             std::int32_t none) {
  return minimize ? bestOfBlockMasked<true>(rows, L, n, best, ties, index, none)
                  : bestOfBlockMasked<false>(rows, L, n, best, ties, index, none);
}
}  // namespace avx512_variant
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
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
    avx512_variant::sqDiffRunHere(z, c0, n, runs, runStride, offsets, L, N, T, acc);
    return;
  }
  if (variant == SqDiffVariant::Avx2) {
    avx2_variant::sqDiffRunHere(z, c0, n, runs, runStride, offsets, L, N, T, acc);
    return;
  }
#endif
  (void)variant;
  portable_variant::sqDiffRunHere(z, c0, n, runs, runStride, offsets, L, N, T, acc);
}

std::int64_t bestOfBlock(SqDiffVariant variant, const double* const* rows, int L, int n,
                         bool minimize, double* best, std::int32_t* ties,
                         std::int32_t* index, std::int32_t none) {
#ifdef VELTRIM_X86_VARIANTS
  if (variant == SqDiffVariant::Avx512) {
    return avx512_variant::bestOfBlockHere(rows, L, n, minimize, best, ties, index, none);
  }
  if (variant == SqDiffVariant::Avx2) {
    return avx2_variant::bestOfBlockHere(rows, L, n, minimize, best, ties, index, none);
  }
#endif
  (void)variant;
  return portable_variant::bestOfBlockHere(rows, L, n, minimize, best, ties, index, none);
}

int sqDiffBlockCells(int L) {
  // About 128 KiB of accumulators up to 256 lags (the 64-cell floor makes it
  // 512 bytes per lag beyond): they stay in the second-level cache, and
  // a block spans enough runs that neighbouring runs share their reads of z
  // (which matters most for long series, whose planes do not stay cached).
  // (Blocks of mirrored lags are sized by their reach instead; see
  // sqdiff_scorer.cpp.)
  const int target = 16384 / std::max(L, 1);
  return std::min(1 << 16, std::max(64, target));
}
