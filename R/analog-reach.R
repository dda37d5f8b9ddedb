# Cells that cannot have an analogue: the range of the future's climate
# within reach of each cell, along a few directions in the space of the
# layers, by sliding extremes over the grid.

# Whether each cell (window positions `at`) may have an analogue at all:
# along each of a few directions w in the space of the layers (each layer,
# their mean, and over a cycle of layers the first harmonic), the
# projection of its present climate lies within the projections' reach of
# the range of the future's projections over the square of cells its lags
# reach. An analogue differs by at most its tolerance t on every layer,
# so along w by at most sum(|w| t) (by |w| t for the Euclidean match).
# Cells that fail (the coldest of a warming field, say) have none, and
# are not searched ring by ring.
withinReach <- function(values, at, context) {
  d <- dim(values$future)
  K <- d[3]
  euclidean <- context$match == "euclidean"
  tol <- if (euclidean) rep(context$tolerance, K) else context$tolerance
  directions <- diag(K)
  if (K > 1L) directions <- cbind(directions, rep(1 / K, K))
  if (K > 2L) {
    angle <- 2 * pi * seq_len(K) / K
    directions <- cbind(directions, cos(angle) / K, sin(angle) / K)
  }
  reach <- apply(abs(context$lags), 2L, max)
  # Lags that reach every column of a grid round the globe: the reach
  # along x is the whole row.
  wholeRows <- context$wrap && length(unique(context$lags[, 1])) >= context$extents[1]
  future <- matrix(values$future, ncol = K)
  present <- matrix(values$present, ncol = K)[at, , drop = FALSE]
  ok <- rep(TRUE, length(at))
  for (j in seq_len(ncol(directions))) {
    w <- directions[, j]
    # Layers of tolerance 0 are left to the exact check, except alone.
    if (!euclidean && sum(w != 0) > 1L) w[tol == 0] <- 0
    if (all(w == 0)) next
    bound <- if (euclidean) sqrt(sum(w^2)) * tol[1] else sum(abs(w) * tol)
    f <- matrix(future %*% w, d[1], d[2])
    p <- as.vector(present %*% w)
    high <- reachExtreme(replace(f, is.na(f), -Inf), reach, pmax, wholeRows)[at]
    low <- reachExtreme(replace(f, is.na(f), Inf), reach, pmin, wholeRows)[at]
    # Slack for the rounding of the projections.
    slack <- 1e-9 * (abs(p) + bound)
    ok <- ok & p >= low - bound - slack & p <= high + bound + slack
  }
  ok
}

# The extreme of m over the cells within reach[1] along x and reach[2]
# along y of each cell, or over a few cells more: taken over rectangles of
# `side` cells first (about a quarter of the reach along each axis), then
# over the rectangles within reach, which is prod(side) times less work and
# still covers every cell within reach. With wholeRows, along x over the
# whole row.
reachExtreme <- function(m, reach, pick, wholeRows = FALSE) {
  if (wholeRows) {
    rows <- apply(m, 2L, if (identical(pick, pmax)) max else min)
    rows <- slidingExtreme(matrix(rows, 1L), reach[2], pick, along = 2L)
    return(matrix(rep(rows, each = nrow(m)), nrow(m)))
  }
  side <- pmax(1L, as.integer(floor(reach / 4)))
  if (all(side == 1L)) {
    return(slidingExtreme(slidingExtreme(m, reach[1], pick), reach[2], pick, along = 2L))
  }
  d <- dim(m)
  n <- ceiling(d / side)
  coarse <- matrix(squareExtreme(m, side, pick), n[1], n[2])
  # A cell's reach ends at most this many rectangles from its own.
  wide <- ceiling(reach / side) + 1L
  coarse <- slidingExtreme(slidingExtreme(coarse, wide[1], pick), wide[2], pick, along = 2L)
  coarse[(seq_len(d[1]) - 1L) %/% side[1] + 1L, (seq_len(d[2]) - 1L) %/% side[2] + 1L]
}

# The extreme of m over rectangles of side[1] x side[2] cells (those at the
# far edges cut short): a vector over the rectangles, x fastest.
squareExtreme <- function(m, side, pick) {
  side <- rep_len(side, 2L)
  fill <- if (identical(pick, pmax)) -Inf else Inf
  d <- dim(m)
  n <- ceiling(d / side)
  padded <- matrix(fill, n[1] * side[1], n[2] * side[2])
  padded[seq_len(d[1]), seq_len(d[2])] <- m
  dim(padded) <- c(side[1], n[1] * n[2] * side[2])
  along <- Reduce(pick, lapply(seq_len(side[1]), function(i) padded[i, ]))
  dim(along) <- c(n[1], side[2], n[2])
  Reduce(pick, lapply(seq_len(side[2]), function(j) along[, j, ]))
}

# The extreme (`pick`: pmax or pmin) of m over the cells within `r` along
# one axis, by doubling: windows of 1, 2, 4, ... columns, then two
# overlapping ones for the width 2 r + 1. Columns are runs of the vector,
# so a shift by columns is a shift of the vector.
slidingExtreme <- function(m, r, pick, along = 1L) {
  if (r == 0) return(m)
  if (along == 1L) return(t(slidingExtreme(t(m), r, pick, 2L)))
  n <- nrow(m)
  fill <- if (identical(pick, pmax)) -Inf else Inf
  # r columns of fill before the first: column j of the result is then the
  # window of padded columns j .. j + 2 r.
  run <- c(rep(fill, r * n), as.vector(m))
  total <- length(run)
  shift <- function(a, by) {
    by <- by * n
    if (by >= total) return(rep(fill, total))
    c(a[(by + 1):total], rep(fill, by))
  }
  width <- 2L * r + 1L
  w <- 1L
  while (2L * w <= width) {
    run <- pick(run, shift(run, w))
    w <- 2L * w
  }
  matrix(pick(run, shift(run, width - w))[seq_along(m)], n)
}
