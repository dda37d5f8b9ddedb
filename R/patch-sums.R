# Sums over every cell's patch, as fixed sequences of shifted whole-frame
# additions, so that a tile's window gives the whole grid's values.

# Sums over the (2 half + 1)^2 patch around each cell, edge cells repeated,
# or with `edge = FALSE` over the patch's cells inside the grid.
patchSums <- function(m, half, edge = TRUE) {
  if (half == 0L) return(m)
  inHaloBands(nrow(m), ncol(m), half, function(span) {
    list(patchReduce(m[, span, drop = FALSE], half, `+`, edge))
  })[[1]]
}

# The nx x ny matrices that `f` gives, computed in bands of columns each
# with `halo` columns either side: f(span) returns matrices for the columns
# `span`, right wherever the halo reaches. The same values as f over all
# columns, with temporaries a fraction of the frame. With `by = 2` (and an
# even halo) every span starts at an odd column, as work on every second
# column from the first needs.
inHaloBands <- function(nx, ny, halo, f, by = 1L) {
  bands <- columnBands(nx, ny, 2^18, by)
  if (length(bands) == 1L) return(f(seq_len(ny)))
  out <- NULL
  for (cols in bands) {
    span <- max(1L, cols[1] - halo):min(ny, cols[length(cols)] + halo)
    band <- f(span)
    if (is.null(out)) out <- lapply(band, function(b) matrix(0, nx, ny))
    keep <- match(cols, span)
    for (k in seq_along(out)) out[[k]][, cols] <- band[[k]][, keep, drop = FALSE]
    # The band's matrices, and the temporaries of f() that made them, are
    # garbage now and young: a quick collection of the young frees them,
    # where R would let several bands' worth pile up (measured: lagMotion()
    # on a 1000 x 1000 pair peaked at 144 MB of R memory against 176).
    band <- NULL
    gc(verbose = FALSE, full = FALSE)
  }
  out
}

# `combine` (+, pmax or pmin) over the (2 half + 1)^2 patch around each
# cell, edge cells repeated (or zeros beyond the edge, with `edge = FALSE`).
# The matrix is padded by `half` cells on every side once; along each axis
# runs of 1, 2, 4, ... cells are each the one before combined with itself
# shifted, and the runs that make up 2 half + 1 are combined in turn:
# log2(2 half + 1) or so shifted copies per axis. A shifted copy keeps the
# padded length (its last rows repeated), so that only one copy is made for
# each combination; what the repeats spoil lies beyond the cells kept.
# Every cell combines the same values in the same order wherever the
# matrix starts, so a window of a grid gives the same bits as the whole.
patchReduce <- function(m, half, combine, edge = TRUE) {
  nx <- nrow(m)
  ny <- ncol(m)
  width <- 2L * half + 1L
  if (edge) {
    p <- m[c(rep(1L, half), seq_len(nx), rep(nx, half)),
           c(rep(1L, half), seq_len(ny), rep(ny, half)), drop = FALSE]
  } else {
    p <- matrix(0, nx + 2L * half, ny + 2L * half)
    p[half + seq_len(nx), half + seq_len(ny)] <- m
  }
  rows <- nrow(p)
  cols <- ncol(p)
  s <- runs(p, width, function(x, k) x[shifted(rows, k), , drop = FALSE], combine)
  s <- runs(s[seq_len(nx), , drop = FALSE], width,
            function(x, k) x[, shifted(cols, k), drop = FALSE], combine)
  s[, seq_len(ny), drop = FALSE]
}

# `combine` over `width` consecutive elements along one axis, from each
# one on: runs of 1, 2, 4, ... elements, each the one before combined with
# itself shifted by `shift(x, k)` (k elements on, the length kept), and
# the runs that make up `width` combined in turn.
runs <- function(x, width, shift, combine) {
  s <- NULL
  run <- x
  span <- 1L
  done <- 0L
  repeat {
    if (bitwAnd(width, span) != 0L) {
      s <- if (is.null(s)) run else combine(s, shift(run, done))
      done <- done + span
    }
    if (2L * span > width) break
    run <- combine(run, shift(run, span))
    span <- 2L * span
  }
  s
}

# Indices 1..n shifted k on, the last repeated to keep the length.
shifted <- function(n, k) c((1L + k):n, rep(n, k))

# patchSums(m, half, edge = FALSE) at every second cell from the first
# along both axes. Along each axis the sums of pairs of cells (an odd one
# and the next) come first, so that the patch is `half` pairs and one cell
# on half the cells: about half the work of the sums at every cell, twice.
oddPatchSums <- function(m, half) {
  if (half == 0L) return(m[seq.int(1L, nrow(m), 2L), seq.int(1L, ncol(m), 2L), drop = FALSE])
  nx <- nrow(m)
  ny <- ncol(m)
  kx <- (nx + 1L) %/% 2L
  ky <- (ny + 1L) %/% 2L
  p <- matrix(0, 2L * (kx + half), 2L * (ky + half))
  p[half + seq_len(nx), half + seq_len(ny)] <- m
  along <- function(p, n, take) {
    odd <- take(p, seq.int(1L, by = 2L, length.out = n))
    pairs <- odd + take(p, seq.int(2L, by = 2L, length.out = n))
    s <- runs(pairs, half, function(x, k) take(x, shifted(n, k)), `+`)
    s + take(odd, shifted(n, half))
  }
  s <- along(p, kx + half, function(x, i) x[i, , drop = FALSE])[seq_len(kx), , drop = FALSE]
  along(s, ky + half, function(x, j) x[, j, drop = FALSE])[, seq_len(ky), drop = FALSE]
}

# Largest minus least value over each cell's patch (edge cells repeated):
# 0 for a patch without variation, NA for one with a missing value.
patchRange <- function(m, half) patchReduce(m, half, pmax) - patchReduce(m, half, pmin)

# Sums of m over the (2 half + 1)^2 patch around each cell (sum) and of
# o * m (x, y), o the offset from the cell along that axis, edge cells
# repeated: patchSums() and its first moments together. Along each axis
# runs of 1, 2, 4, ... cells carry their sums and their moments about
# their first cell, as in runs(); each cell takes the same steps wherever
# the matrix starts, so that a window gives the same bits as the whole.
patchMoments <- function(m, half) {
  nx <- nrow(m)
  ny <- ncol(m)
  width <- 2L * half + 1L
  p <- m[c(rep(1L, half), seq_len(nx), rep(nx, half)),
         c(rep(1L, half), seq_len(ny), rep(ny, half)), drop = FALSE]
  rows <- nrow(p)
  cols <- ncol(p)
  alongX <- momentRuns(p, width, function(x, k) x[shifted(rows, k), , drop = FALSE])
  sx <- alongX$s[seq_len(nx), , drop = FALSE]
  mx <- alongX$t[seq_len(nx), , drop = FALSE] - half * sx
  rm(alongX, p)
  alongY <- momentRuns(sx, width, function(x, k) x[, shifted(cols, k), drop = FALSE])
  keep <- seq_len(ny)
  list(sum = alongY$s[, keep, drop = FALSE],
       x = runs(mx, width, function(x, k) x[, shifted(cols, k), drop = FALSE], `+`)[, keep, drop = FALSE],
       y = alongY$t[, keep, drop = FALSE] - half * alongY$s[, keep, drop = FALSE])
}

# Sums s of `width` consecutive elements along one axis from each one on,
# and their moments t about it (the sums of k x[i + k], k = 0 ... width -
# 1), as runs() takes the sums: a run of a cells and the next of b make
# one of a + b whose moment is the first's, plus the second's, plus a
# times the second's sum.
momentRuns <- function(x, width, shift) {
  plus <- function(a, b) if (is.null(a)) b else if (is.null(b)) a else a + b
  s <- t <- NULL
  runS <- x
  runT <- NULL
  span <- 1L
  done <- 0L
  repeat {
    if (bitwAnd(width, span) != 0L) {
      if (is.null(s)) {
        s <- runS
        t <- runT
      } else {
        moved <- shift(runS, done)
        t <- plus(plus(t, if (!is.null(runT)) shift(runT, done)), done * moved)
        s <- s + moved
      }
      done <- done + span
    }
    if (2L * span > width) break
    moved <- shift(runS, span)
    runT <- plus(plus(runT, if (!is.null(runT)) shift(runT, span)), span * moved)
    runS <- runS + moved
    span <- 2L * span
  }
  list(s = s, t = if (is.null(t)) 0 * s else t)
}
