# Whole-cell block matching of two frames through the compiled search, and
# the coarsest level's search of the pyramid.

# Matches every cell of `first` against `later` ([x, y] matrices in stored
# order) at every whole-cell lag. Returns, per cell in stored order, the
# motion in stored-axis cells and the best score. With `stride = 2` the
# patch is every second cell of it along each axis.
matchFrames <- function(first, later, lags, half, score, scored = TRUE, flat = NULL,
                        stride = 1L) {
  nx <- nrow(first)
  ny <- ncol(first)
  reach <- as.integer(ceiling(lagRadius(lags)))
  # Bands of rows keep the patch array of a band near 4 MB.
  width <- nx + 2L * reach
  P <- length(patchOffsets(half, stride))^2
  bandRows <- max(1L, min(ny, floor(4 * 2^20 / (8 * width * P))))
  out <- list(dx = numeric(0), dy = numeric(0), score = numeric(0))
  parts <- lapply(seq(1L, ny, by = bandRows), function(r0) {
    rows <- r0:min(ny, r0 + bandRows - 1L)
    matchBand(first, later, rows, lags, half, reach, score, scored, flat[, rows, drop = FALSE],
              stride)
  })
  for (name in names(out)) out[[name]] <- unlist(lapply(parts, `[[`, name), use.names = FALSE)
  if (anyNA(first) || anyNA(later)) out <- matchThroughGaps(out, first, later, lags, half, score,
                                                             scored, flat, stride)
  out
}

# The compiled search rules out every lag whose patch touches a missing
# value. Here the cells whose search meets one are matched again, lag by
# lag over whole frames, with the score over the cells present in both
# patches (as warpScore() takes it); the others keep the compiled search's
# lags, its draws among ties included. Cells that are missing, or have less
# than half of their patch (of the cells compared, with `stride`) present,
# or no variation among those present, have no motion. Exact ties among the
# rematched go to the shortest lag, then the first in `lags`: no draw, so
# that R's stream is the same with gaps as without them.
matchThroughGaps <- function(found, first, later, lags, half, score, scored, flat, stride) {
  nx <- nrow(first)
  ny <- ncol(first)
  steps <- cbind(roundSteps(lags[, 1]), roundSteps(lags[, 2]))
  reach <- as.integer(max(abs(steps)))
  clamp <- function(i, n) pmin(pmax(i, 1L), n)
  # Both frames padded with their edge cells: the patch cells of `a` and
  # of `b` moved by a lag around each cell (cell i of the frame is a[i + half]).
  a <- first[clamp((1L - half):(nx + half), nx), clamp((1L - half):(ny + half), ny), drop = FALSE]
  pad <- half + reach
  b <- later[clamp((1L - pad):(nx + pad), nx), clamp((1L - pad):(ny + pad), ny), drop = FALSE]
  sums <- function(m) windowReduce(m, half, stride, `+`)
  size <- length(patchOffsets(half, stride))^2
  own <- !is.na(a)
  count <- sums(own + 0)
  if (is.null(flat)) {
    high <- a
    high[!own] <- -Inf
    low <- a
    low[!own] <- Inf
    flat <- windowReduce(high, half, stride, pmax) - windowReduce(low, half, stride, pmin) == 0
  }
  matchable <- !is.na(first) & 2 * count >= size & !flat
  touched <- count < size
  a[!own] <- 0
  best <- matrix(NA_real_, nx, ny)
  pick <- matrix(NA_integer_, nx, ny)
  ix <- seq_len(nx + 2L * half)
  iy <- seq_len(ny + 2L * half)
  for (k in order(rowSums(steps^2))) {
    dx <- steps[k, 1]
    dy <- steps[k, 2]
    bk <- b[ix + reach + dx, iy + reach + dy, drop = FALSE]
    both <- own & !is.na(bk)
    pairs <- sums(both + 0)
    touched <- touched | pairs < size
    bk[!both] <- 0
    ak <- a
    ak[!both] <- 0
    if (score == "sqdiff") {
      value <- sums((bk - ak)^2)
      partial <- which(pairs < size)
      value[partial] <- value[partial] * size / pairs[partial]
    } else {
      sa <- sums(ak)
      sb <- sums(bk)
      value <- -(sums(ak * bk) - sa * sb / pairs) /
        sqrt((sums(ak^2) - sa^2 / pairs) * (sums(bk^2) - sb^2 / pairs))
    }
    # Lags that leave the grid are never chosen.
    value[pairs == 0 | !matchable] <- NA_real_
    if (dx != 0) value[if (dx > 0) nx - seq_len(min(dx, nx)) + 1L else seq_len(min(-dx, nx)), ] <- NA
    if (dy != 0) value[, if (dy > 0) ny - seq_len(min(dy, ny)) + 1L else seq_len(min(-dy, ny))] <- NA
    better <- which(!is.na(value) & (is.na(best) | value < best))
    best[better] <- value[better]
    pick[better] <- k
  }
  redo <- which(touched)
  found$dx[redo] <- steps[pick[redo], 1]
  found$dy[redo] <- steps[pick[redo], 2]
  if (scored) found$score[redo] <- if (score == "sqdiff") best[redo] else -best[redo]
  found
}

# `combine` over the window of each cell of a frame padded by `half` cells
# on every side: its (2 half + 1)^2 cells, or every `stride`-th along each
# axis. The padded frame's own cells are the nx x ny returned.
windowReduce <- function(p, half, stride, combine) {
  nx <- nrow(p) - 2L * half
  ny <- ncol(p) - 2L * half
  if (stride == 1L) {
    return(patchReduce(p, half, combine, edge = FALSE)[half + seq_len(nx), half + seq_len(ny),
                                                       drop = FALSE])
  }
  offsets <- patchOffsets(half, stride)
  s <- Reduce(combine, lapply(offsets, function(o) p[o + seq_len(nx), , drop = FALSE]))
  Reduce(combine, lapply(offsets, function(o) s[, o + seq_len(ny), drop = FALSE]))
}

# One band of rows. The compiled search needs every lag's neighbour inside
# its array, so the band's two frames are laid out along a single grid axis:
# the cells of frame `first` (rows of `width` cells, padded east and west),
# and after them those of `later` with `reach` more rows on either side. A
# lag (dx, dy) is then one offset, from a cell to the same place in the later
# frame moved by the lag; the leading and trailing margins that keep every
# offset inside the array are padding, so the array holds about three bands.
# A second lag column, which widens the lag radius without moving any
# neighbour, makes the searched box exactly the cells of `first`: no other
# cell is searched, so none draws a tie-break.
matchBand <- function(first, later, rows, lags, half, reach, score, scored = TRUE,
                      flat = NULL, stride = 1L) {
  nx <- nrow(first)
  nb <- length(rows)
  width <- nx + 2L * reach
  cols <- (1L - reach):(nx + reach)
  gap <- width * (nb + reach)
  offsets <- gap + roundSteps(lags[, 1]) + width * roundSteps(lags[, 2])
  r <- gap + reach + width * reach + 1L
  total <- 2L * r + width * nb
  widen <- c(sqrt((r - 0.5)^2 - offsets[1]^2), rep(0, length(offsets) - 1L))
  aheadRows <- (rows[1] - reach):(rows[nb] + reach)
  part <- function(at, f, rows) list(at = at, f = f, cols = cols, rows = rows)
  if (score == "correlation") {
    centre <- standardiseSeries(seriesArray(width * nb, half, list(part(0L, first, rows)), stride))
    ahead <- standardiseSeries(seriesArray(width * length(aheadRows), half,
                                           list(part(0L, later, aheadRows)), stride))
    z <- matrix(NA_real_, total, ncol(centre))
    z[r + seq_len(nrow(centre)), ] <- centre
    z[r + gap - width * reach + seq_len(nrow(ahead)), ] <- ahead
  } else {
    # The series go straight into the searched array.
    z <- seriesArray(total, half, list(part(r, first, rows),
                                       part(r + gap - width * reach, later, aheadRows)), stride)
    centre <- r + seq_len(width * nb)
    # A patch without variation has no motion: no series, so no draw.
    if (is.null(flat)) {
      series <- z[centre, , drop = FALSE]
      flat <- rowSums((series - rowMeans(series))^2) == 0
    } else {
      # The band's flat cells, given by the caller, among its padded columns.
      inGrid <- matrix(FALSE, width, nb)
      inGrid[reach + seq_len(nx), ] <- flat
      flat <- as.vector(inGrid)
    }
    flat <- !is.na(flat) & flat
    if (any(flat)) z[centre[flat], ] <- NA_real_
  }
  index <- sqDiffIndex(z, cbind(offsets, widen))
  cells <- r + rep(reach + seq_len(nx), times = nb) + rep(width * (seq_len(nb) - 1L), each = nx)
  best <- index[cells]
  chosen <- offsets[best]
  dx <- roundSteps(lags[best, 1])
  dy <- roundSteps(lags[best, 2])
  if (!scored) return(list(dx = dx, dy = dy))
  s0 <- sqDiffAt(z, chosen, cells)
  list(dx = dx, dy = dy, score = if (score == "correlation") 1 - s0 / 2 else s0)
}

# An array of `total` rows of patch series (missing where none is put),
# with those of each part's cells (cols, rows) of its frame f in its rows
# from part$at + 1 on: one row per cell (first axis fastest), one column
# per patch cell (every `stride`-th along each axis). Patch cells beyond the
# edge take the nearest edge value; cells outside the grid have no series
# (NA). The cells any patch takes, edge cells repeated, are cut once; each
# patch cell is then a block of them (cols and rows are runs of whole
# numbers).
seriesArray <- function(total, half, parts, stride = 1L) {
  offsets <- patchOffsets(half, stride)
  z <- matrix(NA_real_, total, length(offsets)^2)
  clamp <- function(i, n) pmin(pmax(i, 1L), n)
  for (part in parts) {
    f <- part$f
    cols <- part$cols
    rows <- part$rows
    padded <- f[clamp((cols[1] - half):(cols[length(cols)] + half), nrow(f)),
                clamp((rows[1] - half):(rows[length(rows)] + half), ncol(f)), drop = FALSE]
    where <- part$at + seq_len(length(cols) * length(rows))
    k <- 0L
    for (py in offsets) {
      for (px in offsets) {
        k <- k + 1L
        z[where, k] <- padded[seq_along(cols) + px, seq_along(rows) + py]
      }
    }
    outside <- outer(cols < 1L | cols > nrow(f), rows < 1L | rows > ncol(f), `|`)
    if (any(outside)) z[where[as.vector(outside)], ] <- NA_real_
  }
  z
}

# The patch's cells along an axis, from its first: every one, or every
# `stride`-th.
patchOffsets <- function(half, stride = 1L) seq.int(0L, 2L * half, by = stride)

# The whole-cell search of the coarsest level, out to `near` cells and
# out to the radius of `lags`. A cell takes the wide search's lag where its
# near lag lies at the edge of the near search (motion that reaches beyond
# it piles up there), or where the wide lag matches far better (its score
# below fartherGain times the near one's): a near lookalike of motion that
# lies further off matches worse than the motion itself, while a cell
# whose near lag matches about as well as anything further off keeps it,
# since a wider search only offers it more chances to match noise or a
# lookalike elsewhere (measured on hurricaneRain's growing and decaying
# cells: the wide lag wherever it is better gave a nowcast error of 0.325
# against 0.316 so; random textures moving 35 cells on 256 x 256 were
# wrong by 1 to 3 cells with the near lag kept unless at its edge, 0.1
# so). Below the frames' own level, the search compares every second cell
# of each patch: the level is blurred, so they hold nearly all it shows,
# and the search only starts the steps (measured: the same errors on
# smooth fields and hurricaneRain at a third of the time). Returns the lag
# of every cell (0 where there is none), whether it lies at the edge of
# the search, and whether the frame's edge cut its search short.
coarseSearch <- function(first, later, lags, near, half, score, levels) {
  stride <- if (levels > 1L) 2L else 1L
  flat <- flatPatches(first, half)
  reach <- sqrt(rowSums(lags^2))
  inner <- reach <= near + 1e-9
  # Cells marked in `skip` are not searched (as patches without variation).
  search <- function(take, skip = flat, scored = FALSE) {
    found <- matchFrames(first, later, lags[take, , drop = FALSE], half, score, scored = scored,
                         flat = skip, stride = stride)
    found$dx[is.na(found$dx)] <- 0
    found$dy[is.na(found$dy)] <- 0
    found
  }
  n <- dim(first)
  # Cells within `r` cells of the frame's edge, whose search was cut short.
  nearEdge <- function(r) {
    r <- ceiling(r)
    i <- rep(seq_len(n[1]), n[2])
    j <- rep(seq_len(n[2]), each = n[1])
    i <= r | i > n[1] - r | j <= r | j > n[2] - r
  }
  found <- search(inner, scored = !all(inner))
  edge <- sqrt(found$dx^2 + found$dy^2) > max(reach[inner]) - 0.5
  cut <- nearEdge(max(reach[inner]))
  if (!all(inner)) {
    wide <- search(rep(TRUE, nrow(lags)), scored = TRUE)
    # As a dissimilarity, lower for the better match with either score.
    unlike <- function(s) if (score == "correlation") 1 - s else s
    far <- edge | (!is.na(wide$score) &
                     (is.na(found$score) | unlike(wide$score) < fartherGain * unlike(found$score)))
    found$dx[far] <- wide$dx[far]
    found$dy[far] <- wide$dy[far]
    cut <- cut | (far & nearEdge(max(reach)))
    edge <- far & sqrt(found$dx^2 + found$dy^2) > max(reach) - 0.5
  }
  list(dx = matrix(found$dx, n[1], n[2]), dy = matrix(found$dy, n[1], n[2]),
       atEdge = matrix(edge, n[1], n[2]), cut = matrix(cut, n[1], n[2]))
}

# See coarseSearch().
fartherGain <- 0.6

# Cells whose patch in `first` matches the later frame closely at the
# refined motion, by its `score` there.
closeMatch <- function(first, fit, half, score) {
  if (score == "correlation") return(!is.na(fit) & fit > 0.99)
  a <- first
  a[is.na(a)] <- 0
  n <- (2 * half + 1)^2
  spread <- patchSums(a^2, half) - patchSums(a, half)^2 / n
  !is.na(fit) & fit < 0.01 * spread
}
