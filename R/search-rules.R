# Nearest whole cell, halves away from zero, as the search rounds lag steps.
roundSteps <- function(lags) {
  trunc(lags) + sign(lags) * (abs(lags - trunc(lags)) >= 0.5)
}

# Linear (1-based) indices of the searched cells, in visiting order: the
# interior box as the compiled search computes it, in double precision.
boxCells <- function(extents, r) {
  lo <- ceiling(1 + r)
  hi <- floor(extents - r)
  if (any(hi < lo)) return(integer())
  strides <- cumprod(c(1, extents))[seq_along(extents)]
  cells <- 1
  for (k in seq_along(extents)) {
    cells <- outer(cells, (seq(lo, hi[k]) - 1) * strides[k], `+`)
  }
  as.integer(cells)
}

# The score of each cell's chosen lag, added in ascending series position as
# the compiled search adds it, so it is that search's score bit for bit.
# Cells go in chunks, so that the per-position vectors stay in cache.
chosenSqDiff <- function(z, index, offsets, chunk = 32768L) {
  d <- dim(z)
  N <- length(index)
  nt <- d[length(d)]
  score <- rep(NA_real_, N)
  for (c0 in seq(1L, N, by = chunk)) {
    c1 <- min(N, c0 + chunk - 1L)
    # Every cell of the chunk, searched or not: the centre series are then a
    # contiguous range, which R reads without building an index.
    neighbours <- c0:c1 + as.integer(offsets[index[c0:c1]])
    s <- numeric(c1 - c0 + 1L)
    for (t in seq_len(nt)) {
      shift <- N * (t - 1L)
      s <- s + (z[(c0 + shift):(c1 + shift)] - z[neighbours + shift])^2
    }
    score[c0:c1] <- s
  }
  score
}

# Sums of squared differences between the series of `cells` and those of
# cells + offset + shifts[k], one column per shift, over the columns of z,
# added in ascending column order as the compiled search adds them.
sqDiffAt <- function(z, cells, offset, shifts = 0L) {
  N <- nrow(z)
  s <- matrix(0, length(cells), length(shifts))
  for (t in seq_len(ncol(z))) {
    at <- cells + N * (t - 1L)
    centre <- z[at]
    ahead <- at + offset
    for (k in seq_along(shifts)) s[, k] <- s[, k] + (centre - z[ahead + shifts[k]])^2
  }
  s
}
