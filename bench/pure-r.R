# The lag search in vectorised R, as fast as R allows: one gather per series
# position and lag over precomputed indices, sums added in ascending series
# position (so the scores equal the compiled ones bit for bit), then the same
# selection rule with one runif() per tied cell, in visiting order.
pureRSearch <- function(z, lags, minimize = TRUE) {
  d <- dim(z)
  D <- length(d) - 1L
  extents <- d[seq_len(D)]
  nt <- d[D + 1L]
  N <- prod(extents)
  result <- array(NA_integer_, extents)
  r <- max(sqrt(rowSums(lags^2)))
  lo <- ceiling(1 + r) - 1
  hi <- floor(extents - r) - 1
  if (any(hi < lo)) return(result)
  strides <- cumprod(c(1, extents))[seq_len(D)]
  axes <- Map(function(a, b) a:b, lo, hi)
  cells <- 1
  for (k in seq_len(D)) cells <- outer(cells, axes[[k]] * strides[k], `+`)
  cells <- as.vector(cells)  # 1-based, visiting order
  f <- trunc(lags[, seq_len(D), drop = FALSE])
  steps <- f + sign(lags[, seq_len(D), drop = FALSE]) * (abs(lags[, seq_len(D), drop = FALSE] - f) >= 0.5)
  offsets <- as.vector(steps %*% strides)
  L <- nrow(lags)
  scores <- rep(list(numeric(length(cells))), L)
  for (t in seq_len(nt)) {
    base <- cells + N * (t - 1)
    centre <- z[base]
    for (i in seq_len(L)) {
      delta <- centre - z[base + offsets[i]]
      scores[[i]] <- scores[[i]] + delta * delta
    }
  }
  best <- do.call(if (minimize) pmin else pmax, c(scores, na.rm = TRUE))
  at <- rep(NA_integer_, length(cells))
  ties <- integer(length(cells))
  for (i in rev(seq_len(L))) {
    hit <- !is.na(scores[[i]]) & scores[[i]] == best
    hit[is.na(hit)] <- FALSE
    at[hit] <- i
    ties <- ties + hit
  }
  for (j in which(ties > 1L)) {
    tied <- which(vapply(scores, function(s) isTRUE(s[j] == best[j]), TRUE))
    at[j] <- tied[floor(length(tied) * runif(1)) + 1L]
  }
  result[cells] <- at
  result
}
