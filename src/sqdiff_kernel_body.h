// The kernel's code for one variant: sqdiff_kernel.cpp includes it three
// times, each inside a namespace whose `Arith` (and target) it is built for.
// There it defines sqDiffRunHere() and the selection bestOfBlockFor<Arith>().
// (One definition per variant, rather than templates shared between them,
// because a compiler checks the register constraints and inlining of each
// function against that function's own target.)
//
// No include guard: it is meant to be included several times.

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

void sqDiffRunHere(const double* z, std::ptrdiff_t c0, int n, int runs,
                   std::ptrdiff_t runStride, const int* offsets, int L, std::ptrdiff_t N,
                   int T, double* acc) {
  sqDiffRunWith<Arith>(z, c0, n, runs, runStride, offsets, L, N, T, acc);
}
