# The search of one window of a grid: lags along the stored axes, padding
# beyond the grid (missing, or wrapped east-west), and the scores it keeps.

# Lags along the stored axes: north is a step back where rows run north to
# south, east one where columns run east to west. Only the sign changes,
# never the array.
storedLags <- function(lags, grid) {
  if (grid$northDown) lags[, 2] <- -lags[, 2]
  if (!grid$eastward) lags[, 1] <- -lags[, 1]
  lags
}

# Searches z ([grid..., series] in stored order) with lags along the stored
# axes. Returns, over the grid's cells, the best lag index and its score.
searchGrid <- function(z, lags, scorer, border = "interior", wrap = FALSE) {
  d <- dim(z)
  D <- length(d) - 1L
  halo <- rep(0L, D)
  reach <- as.integer(ceiling(lagRadius(lags)))
  if (border == "partial") halo[] <- reach
  if (wrap) halo[1] <- reach
  index <- padIndex(dim(z), halo, wrapAxes = if (wrap) 1L else integer())
  padded <- padGrid(z, index)
  found <- searchWindow(padded, lags, scorer, beyondGrid(index))
  pd <- dim(padded)
  keep <- lapply(seq_len(D), function(k) halo[k] + seq_len(d[k]))
  lapply(found, function(v) as.vector(do.call(`[`, c(list(array(v, pd[seq_len(D)])), keep))))
}

# The search of one window: the best lag index and its score for each of
# its cells (NA where it is not searched). `beyond` marks the window's cells
# that lie outside the grid (padding), if any.
searchWindow <- function(window, lags, scorer, beyond = NULL) {
  d <- dim(window)
  D <- length(d) - 1L
  window <- infiniteAsMissing(window)
  if (scorer$kind == "correlation") window <- standardiseSeries(window)
  if (scorer$kind == "function") {
    cells <- boxCells(d[seq_len(D)], lagRadius(lags))
    fun <- scorer$fun
    if (any(beyond)) fun <- offGridMissing(fun, cells, lagOffsets(lags, d[seq_len(D)]), beyond)
    captured <- captureBestScores(fun, scorer$minimize)
    index <- functionIndex(window, captured$fun, lags, scorer$minimize)
    score <- rep(NA_real_, length(index))
    score[cells] <- captured$scores()
    score[is.na(index)] <- NA_real_
  } else {
    index <- sqDiffIndex(window, lags)
    score <- sqDiffAt(window, lagOffsets(lags, d[seq_len(D)])[index])
    if (scorer$kind == "correlation") score <- 1 - score / 2
  }
  list(index = as.vector(index), score = score)
}

lagOffsets <- function(lags, extents) {
  strides <- cumprod(c(1, extents))[seq_along(extents)]
  as.vector(roundSteps(lags[, seq_along(extents), drop = FALSE]) %*% strides)
}

# For each grid axis of an array of extents d padded by halo[k] cells at
# both ends, the grid position of every padded position: NA beyond the grid,
# or on the axes in wrapAxes the position at the other end.
padIndex <- function(d, halo, wrapAxes = integer()) {
  lapply(seq_len(length(d) - 1L), function(k) {
    n <- d[k]
    i <- c(seq_len(halo[k]) - halo[k], seq_len(n), n + seq_len(halo[k]))
    if (k %in% wrapAxes) return((i - 1L) %% n + 1L)
    i[i < 1L | i > n] <- NA_integer_
    i
  })
}

# z padded as padIndex() says: missing values beyond the grid.
padGrid <- function(z, index) {
  d <- dim(z)
  D <- length(d) - 1L
  if (all(lengths(index) == d[seq_len(D)]) && !anyNA(unlist(index))) return(z)
  do.call(`[`, c(list(z), index, list(seq_len(d[D + 1L]), drop = FALSE)))
}

# The cells of a window (first axis fastest) that lie beyond the grid, from
# the grid position of each window position along each axis (NA beyond).
beyondGrid <- function(index) {
  out <- is.na(index[[1L]])
  for (k in seq_along(index)[-1L]) out <- outer(out, is.na(index[[k]]), `|`)
  as.vector(out)
}

# A scoring function whose scores of lags that leave the grid are missing,
# whatever `fun` makes of their rows of NA (na.rm = TRUE would score them 0):
# such lags are never chosen. A cell beyond the grid itself (the outer ring
# of a tile's window) is not passed to `fun` at all and has no scores, so it
# draws no tie-break. The compiled search calls this once per cell of
# `cells`, in that order.
offGridMissing <- function(fun, cells, offsets, beyond) {
  force(fun)
  n <- 0L
  function(z0, zLagged) {
    n <<- n + 1L
    if (beyond[cells[n]]) return(rep(NA_real_, nrow(zLagged)))
    s <- fun(z0, zLagged)
    off <- beyond[cells[n] + offsets]
    if (any(off)) s[off] <- NA
    s
  }
}

# Series standardised to mean 0 and norm 1; NA where a series has no
# variation or a missing value, so that it is never chosen.
standardiseSeries <- function(z) {
  d <- dim(z)
  nt <- d[length(d)]
  m <- matrix(as.double(z), ncol = nt)
  centred <- m - rowMeans(m)
  norm <- sqrt(rowSums(centred^2))
  norm[!is.finite(norm) | norm == 0] <- NA_real_
  out <- centred / norm
  dim(out) <- d
  out
}

# Wraps a scoring function so that it also keeps each call's best score (the
# best over the scores that are numbers, whichever tied lag is drawn).
captureBestScores <- function(fun, minimize) {
  kept <- numeric(1024)
  n <- 0L
  pick <- if (minimize) min else max
  list(
    fun = function(z0, zLagged) {
      s <- fun(z0, zLagged)
      n <<- n + 1L
      if (n > length(kept)) length(kept) <<- 2L * length(kept)
      ok <- !is.na(s)
      kept[n] <<- if (any(ok)) pick(as.double(s[ok])) else NA_real_
      s
    },
    scores = function() kept[seq_len(n)]
  )
}
