# Whole-cell block matching of two frames through the compiled search.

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
  out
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
