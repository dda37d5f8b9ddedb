# References for matching through gaps: scores over the cells present in
# both patches, cell by cell.

# The score of two patches over the cells present in both, normalised by
# their number: the sum of squared differences times the patch's cells over
# the pairs, or the correlation of the pairs; NA without pairs.
maskedScore <- function(a, b, score) {
  both <- !is.na(a) & !is.na(b)
  if (!any(both)) return(NA_real_)
  if (score == "sqdiff") return(sum((a[both] - b[both])^2) * length(a) / sum(both))
  x <- a[both] - mean(a[both])
  y <- b[both] - mean(b[both])
  sum(x * y) / sqrt(sum(x^2) * sum(y^2))
}

# A cell's patch of `f` (edge cells repeated), as a vector.
patchOf <- function(f, x, y, half) {
  f[pmin(pmax(x + -half:half, 1), nrow(f)), pmin(pmax(y + -half:half, 1), ncol(f))]
}

# Whether a cell has a patch to match: its own value present, at least half
# of its patch present, and variation among the present cells.
matchable <- function(a) {
  !is.na(a[(length(a) + 1) / 2]) && 2 * sum(!is.na(a)) >= length(a) &&
    length(unique(a[!is.na(a)])) > 1
}

# Whole-cell search cell by cell with the masked score: the best lag, the
# shortest first among exact ties.
referenceMaskedSearch <- function(first, later, lags, half, score) {
  nx <- nrow(first)
  ny <- ncol(first)
  order <- order(rowSums(lags^2))
  index <- rep(NA_integer_, nx * ny)
  best <- rep(NA_real_, nx * ny)
  for (y in seq_len(ny)) for (x in seq_len(nx)) {
    a <- patchOf(first, x, y, half)
    if (!matchable(a)) next
    for (i in order) {
      tx <- x + lags[i, 1]
      ty <- y + lags[i, 2]
      if (tx < 1 || tx > nx || ty < 1 || ty > ny) next
      s <- maskedScore(a, patchOf(later, tx, ty, half), score)
      if (is.na(s)) next
      value <- if (score == "sqdiff") s else -s
      at <- x + nx * (y - 1)
      if (is.na(best[at]) || value < best[at]) {
        best[at] <- value
        index[at] <- i
      }
    }
  }
  list(index = index, score = if (score == "sqdiff") best else -best)
}

# Cells whose own patch, or the patch of any lag's cell (edge cells
# repeated, also for lags leaving the grid), holds a missing value.
searchMeetsGap <- function(first, later, lags, half) {
  nx <- nrow(first)
  ny <- ncol(first)
  met <- logical(nx * ny)
  for (y in seq_len(ny)) for (x in seq_len(nx)) {
    hit <- anyNA(patchOf(first, x, y, half))
    for (i in seq_len(nrow(lags))) {
      hit <- hit || anyNA(patchOf(later, x + lags[i, 1], y + lags[i, 2], half))
    }
    met[x + nx * (y - 1)] <- hit
  }
  met
}
