// Floating-point rules that results depend on bit for bit.
//
// Ties are decided by exact equality of scores, so every square is rounded to
// double before it is added, and sums are added in the order written. Two
// layers make that independent of the flags a user or a site Makevars passes:
// - `roundedHere(x)` is an empty register barrier: the compiler must treat x
//   as a value it cannot see into, so it can neither fuse the product that
//   made x into the next addition (a fused multiply-add) nor reassociate
//   across it. clang ignores the FP_CONTRACT pragma under -ffp-contract=fast;
//   it cannot ignore this. The barrier emits no instruction.
// - Flags that drop IEEE semantics altogether (-ffast-math, -Ofast,
//   -ffinite-math-only, which also compile NaN tests away) stop the build.
//
// The barrier is needed only where the target has a fused multiply-add: on
// x86 that means FMA, which implies AVX, so the 32-byte vectors of the kernel
// fit one register; aarch64 always has it, and its registers hold 16 bytes.
// GCC also honours `#pragma GCC optimize("fp-contract=off")`, on every target;
// fp_contract_off.h sets it, first in each unit that computes scores.
#ifndef VELTRIM_EXACT_FLOAT_H
#define VELTRIM_EXACT_FLOAT_H

#include <cstring>

#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "veltrim needs IEEE floating point: build it without -ffast-math, -Ofast or -ffinite-math-only (ties and missing values would be decided wrongly)"
#endif

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && defined(__FMA__)
#define VELTRIM_BARRIER_REG "x"
#define VELTRIM_BARRIER_BYTES 32
#elif defined(__GNUC__) && defined(__aarch64__)
#define VELTRIM_BARRIER_REG "w"
#define VELTRIM_BARRIER_BYTES 16
#endif

namespace exact_float_detail {

template <class T, bool Fits>
struct Barrier {
  static inline T apply(T x) {
#ifdef VELTRIM_BARRIER_REG
    __asm__("" : "+" VELTRIM_BARRIER_REG(x));
#endif
    return x;
  }
};

#ifdef VELTRIM_BARRIER_REG
// A value wider than one register goes through in register-sized halves.
template <class T>
struct Barrier<T, false> {
  typedef double Half __attribute__((vector_size(sizeof(T) / 2)));
  static inline T apply(T x) {
    Half h[2];
    std::memcpy(h, &x, sizeof x);
    h[0] = Barrier<Half, (sizeof(Half) <= VELTRIM_BARRIER_BYTES)>::apply(h[0]);
    h[1] = Barrier<Half, (sizeof(Half) <= VELTRIM_BARRIER_BYTES)>::apply(h[1]);
    std::memcpy(&x, h, sizeof x);
    return x;
  }
};
#endif

}  // namespace exact_float_detail

// x, rounded to its type at this point of the computation (see above).
template <class T>
inline T roundedHere(T x) {
#ifdef VELTRIM_BARRIER_REG
  return exact_float_detail::Barrier<T, (sizeof(T) <= VELTRIM_BARRIER_BYTES)>::apply(x);
#else
  return x;
#endif
}

#endif
