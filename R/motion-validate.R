# Validation of a motion field: the normalised median test on its vectors.

# The normalised median test (Westerweel and Scarano, 2005) over each
# cell's eight neighbours `apart` cells away along each axis: a vector is
# rejected where its distance from the neighbours' median, over the median
# of the neighbours' own distances from it plus `noise` cells (of an
# estimate's own), exceeds 2 on either axis. Needs at least three valid
# neighbours. Returns the rejected cells and the neighbours' medians (the
# replacement).
medianTest <- function(dx, dy, threshold = 2, noise = 0.1, apart = 1L) {
  around <- function(m) {
    nx <- nrow(m)
    ny <- ncol(m)
    p <- matrix(NA_real_, nx + 2L * apart, ny + 2L * apart)
    p[apart + seq_len(nx), apart + seq_len(ny)] <- m
    shifts <- expand.grid(i = -1:1, j = -1:1)
    shifts <- shifts[shifts$i != 0L | shifts$j != 0L, ]
    vapply(seq_len(nrow(shifts)), function(k) {
      as.vector(p[apart + apart * shifts$i[k] + seq_len(nx),
                  apart + apart * shifts$j[k] + seq_len(ny)])
    }, numeric(nx * ny))
  }
  test <- function(m) {
    near <- around(m)
    centre <- rowMedians(near)
    spread <- rowMedians(abs(near - centre))
    list(median = centre, residual = abs(as.vector(m) - centre) / (spread + noise),
         count = rowSums(!is.na(near)))
  }
  x <- test(dx)
  y <- test(dy)
  rejected <- !is.na(dx) & x$count >= 3L &
    (x$residual > threshold | y$residual > threshold) %in% TRUE
  list(rejected = as.vector(rejected), dx = x$median, dy = y$median)
}

# The median of each row of a matrix of at most 8 columns, missing values
# left out (NA where a row has none): the rows sorted by a network of
# pairwise exchanges, the same for every row, so no R code runs per row.
rowMedians <- function(m) {
  n <- rowSums(!is.na(m))
  m[is.na(m)] <- Inf
  cols <- lapply(seq_len(ncol(m)), function(k) m[, k])
  k <- length(cols)
  for (pass in seq_len(k)) {
    for (i in seq(1L + (pass %% 2L), k - 1L, by = 2L)) {
      lo <- pmin(cols[[i]], cols[[i + 1L]])
      cols[[i + 1L]] <- pmax(cols[[i]], cols[[i + 1L]])
      cols[[i]] <- lo
    }
  }
  sorted <- do.call(cbind, cols)
  rows <- seq_len(nrow(m))
  lower <- sorted[cbind(rows, pmax(1L, (n + 1L) %/% 2L))]
  upper <- sorted[cbind(rows, pmax(1L, n %/% 2L + 1L))]
  out <- (lower + upper) / 2
  out[n == 0L] <- NA_real_
  out
}
