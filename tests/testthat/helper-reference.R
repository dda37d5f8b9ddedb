# A pure-R reference of the lag search, written from the definition and
# sharing no code with the package, plus shared fixtures.

sqDiffRoutine <- function(z, lags, minimize = TRUE) {
  .Call(veltrim:::`_veltrim_argmaxLagIndexSqDiffCpp`, z, lags, minimize)
}

funRoutine <- function(z, fun, lags, minimize = TRUE) {
  .Call(veltrim:::`_veltrim_argmaxLagIndexCpp`, z, fun, lags, minimize)
}

# Nearest whole number, halves away from zero (R's round() goes to even).
roundAway <- function(x) {
  f <- trunc(x)
  f + sign(x) * (abs(x - f) >= 0.5)
}

# Sum of squares added one at a time in ascending order, as doubles (sum()
# accumulates in extended precision, which would differ in the last bit).
sequentialSumSq <- function(a, b) {
  s <- 0
  for (t in seq_along(a)) s <- s + (a[t] - b[t])^2
  s
}

# The selection rule: best over the scores that are numbers, one runif()
# per tie, NA when no score is a number.
referenceSelect <- function(scores, minimize) {
  ok <- !is.na(scores)
  if (!any(ok)) return(NA_integer_)
  best <- if (minimize) min(scores[ok]) else max(scores[ok])
  ties <- which(ok & scores == best)
  if (length(ties) == 1L) return(ties)
  ties[floor(length(ties) * runif(1)) + 1L]
}

# Interior box, 0-based inclusive bounds per axis; NULL when empty.
referenceBox <- function(extents, lags) {
  r <- if (nrow(lags) > 0 && ncol(lags) > 0) max(sqrt(rowSums(lags^2))) else 0
  lo <- rep(ceiling(1 + r) - 1, length(extents))
  hi <- floor(extents - r) - 1
  if (any(hi < lo)) NULL else list(lo = lo, hi = hi)
}

# Interior cells as 0-based coordinates, one row per cell, in visiting order
# (first axis fastest).
referenceCells <- function(box) {
  axes <- Map(function(a, b) a:b, box$lo, box$hi)
  as.matrix(expand.grid(axes, KEEP.OUT.ATTRS = FALSE))
}

# score(z0, zLagged) gives the scores of one cell; NULL means squared
# differences.
referenceSearch <- function(z, lags, minimize = TRUE, score = NULL) {
  d <- dim(z)
  D <- length(d) - 1L
  extents <- d[seq_len(D)]
  seriesLength <- d[D + 1L]
  N <- prod(extents)
  result <- array(NA_integer_, extents)
  box <- referenceBox(extents, lags)
  if (is.null(box)) return(result)
  steps <- roundAway(lags[, seq_len(D), drop = FALSE])
  strides <- cumprod(c(1, extents))[seq_len(D)]
  cells <- referenceCells(box)
  L <- nrow(lags)
  for (row in seq_len(nrow(cells))) {
    pos <- cells[row, ]
    c0 <- sum(pos * strides)
    z0 <- z[c0 + N * seq_len(seriesLength) - N + 1]
    zLagged <- matrix(0, L, seriesLength)
    for (i in seq_len(L)) {
      cn <- sum((pos + steps[i, ]) * strides)
      zLagged[i, ] <- z[cn + N * seq_len(seriesLength) - N + 1]
    }
    scores <- if (is.null(score)) {
      vapply(seq_len(L), function(i) sequentialSumSq(z0, zLagged[i, ]), 0)
    } else {
      as.double(score(as.vector(z0), zLagged))
    }
    result[c0 + 1] <- referenceSelect(scores, minimize)
  }
  result
}

# A small random search problem: one to three axes, extents from 0, series
# from length 0, lags with halves, small integer values so that ties happen,
# now and then missing values.
randomCase <- function() {
  D <- sample(1:3, 1)
  extents <- sample(c(0L, 1L, 2L, 3L, 4L, 5L, 6L, 7L), D, replace = TRUE,
                    prob = c(1, 1, 2, 3, 4, 4, 3, 2))
  seriesLength <- sample(0:4, 1, prob = c(1, 3, 3, 2, 2))
  values <- sample(0:2, prod(extents) * seriesLength, replace = TRUE)
  values <- as.double(values)
  if (runif(1) < 0.25 && length(values) > 0) {
    values[sample(length(values), max(1, length(values) %/% 10))] <- NA
  }
  L <- sample(1:5, 1)
  entries <- c(-2, -1.5, -1, -0.5, 0, 0.5, 1, 1.5, 2)
  lags <- matrix(sample(entries, L * D, replace = TRUE,
                        prob = c(1, 1, 3, 1, 3, 1, 3, 1, 1)), L, D)
  list(z = array(values, c(extents, seriesLength)), lags = lags, minimize = runif(1) < 0.5)
}

# Runs `expr` under seed `seed`; returns its value and the random state after.
withSeed <- function(seed, expr) {
  set.seed(seed)
  value <- expr
  list(value = value, seed = .Random.seed)
}

# The squared-difference score written in R, adding in ascending t: gives the
# compiled scores bit for bit.
rSqDiff <- function(z0, zLagged) {
  s <- numeric(nrow(zLagged))
  for (t in seq_along(z0)) s <- s + (zLagged[, t] - z0[t])^2
  s
}

# Block matching between two frames [x, y], written from the definition:
# each cell's patch (edge cells repeated beyond the grid) against the patch
# around every lag's target cell in the later frame, lags leaving the grid
# missing, patches without variation without motion. Returns per cell (first
# axis fastest) the lag row chosen (NA for none) and its score.
referenceMotion <- function(first, later, lags, half) {
  nx <- nrow(first)
  ny <- ncol(first)
  patchAt <- function(f, x, y) {
    offsets <- -half:half
    out <- numeric(0)
    for (py in offsets) for (px in offsets) {
      out <- c(out, f[min(max(x + px, 1), nx), min(max(y + py, 1), ny)])
    }
    out
  }
  index <- rep(NA_integer_, nx * ny)
  score <- rep(NA_real_, nx * ny)
  for (y in seq_len(ny)) for (x in seq_len(nx)) {
    a <- patchAt(first, x, y)
    if (!anyNA(a) && all(a == a[1])) next
    scores <- rep(NA_real_, nrow(lags))
    for (i in seq_len(nrow(lags))) {
      tx <- x + lags[i, 1]
      ty <- y + lags[i, 2]
      if (tx >= 1 && tx <= nx && ty >= 1 && ty <= ny) {
        scores[i] <- sequentialSumSq(a, patchAt(later, tx, ty))
      }
    }
    pick <- referenceSelect(scores, TRUE)
    index[x + nx * (y - 1)] <- pick
    if (!is.na(pick)) score[x + nx * (y - 1)] <- scores[pick]
  }
  list(index = index, score = score)
}
