# Motion tile by tile: one tile's pairs matched in its window, and tiles
# cut to a thinned grid.

# Matches every pair of a tile's window (clipped to the grid, with the halo
# that lags, patches and refinement need, so that its cells match as in the
# whole grid: patches repeat edge cells only at the grid's own edges) and
# returns the motion layers over the tile's own cells.
motionTile <- function(tile, window, context) {
  box <- tileBox(tile, context$extents, context$halo)
  w <- box[["c1"]] - box[["c0"]] + 1L
  h <- box[["r1"]] - box[["r0"]] + 1L
  nc <- tile$c1 - tile$c0 + 1L
  own <- rep(tile$c0:tile$c1 - box[["c0"]] + 1L, tile$r1 - tile$r0 + 1L) +
    w * rep(tile$r0:tile$r1 - box[["r0"]], each = nc)
  # The pyramid takes every second cell from the grid's first: a window
  # that starts elsewhere takes the cells the whole grid takes, so its
  # levels hold the same values. Its cells before that start are dropped.
  align <- 2L^(context$settings$levels - 1L)
  skip <- c((box[["c0"]] - 1L) %% align, (box[["r0"]] - 1L) %% align)
  keepX <- (skip[1] + 1L):w
  keepY <- (skip[2] + 1L):h
  inner <- rep(keepX, length(keepY)) + w * rep(keepY - 1L, each = length(keepX))
  own <- match(own, inner)
  geometry <- tileGeometry(context$geometry, tile)
  ranges <- unreadRanges(dim(window)[3])
  frame <- function(k) {
    f <- infiniteAsMissing(matrix(window[, , k], w, h)[keepX, keepY, drop = FALSE])
    ranges[k, ] <<- frameRange(f)
    f
  }
  sums <- NULL
  edges <- matrix(0, length(context$pairs), 4L)
  out <- vector("list", length(context$pairs))
  for (i in seq_along(context$pairs)) {
    k <- context$pairs[i]
    m <- do.call(estimateMotion, c(list(frame(k), frame(k + context$step)), context$settings))
    m <- lapply(m, `[`, own)
    edges[i, ] <- edgeCounts(m, tile$c0:tile$c1, tile$r0:tile$r1, context$extents,
                             context$settings)
    layers <- pairVelocity(geometry, m, context$gaps[i])
    if (context$mean) sums <- addToSums(sums, layers) else out[[i]] <- layers
  }
  result <- if (context$mean) meanVelocity(geometry, sums) else {
    flat <- unlist(lapply(motionVariables, function(v) lapply(out, `[[`, v)), recursive = FALSE)
    stats::setNames(flat, motionLayerNames(length(out), FALSE))
  }
  # The share of cells at the edge of the search, counted where each tile
  # owns them, and the frames' ranges, for the warnings the main process gives.
  structure(result, edges = edges, ranges = ranges)
}

# A band of tiles and their parts cut to the thinned grid's cells (see
# thinnedGrid()), as tiles of that grid; tiles without any are left out.
thinTiles <- function(tiles, parts, thin) {
  out <- list(tiles = tiles[0, c("c0", "c1", "r0", "r1")], parts = list())
  for (k in seq_len(nrow(tiles))) {
    t <- tiles[k, ]
    cols <- which(thin$ix >= t$c0 & thin$ix <= t$c1)
    rows <- which(thin$iy >= t$r0 & thin$iy <= t$r1)
    if (!length(cols) || !length(rows)) next
    at <- rep(thin$ix[cols] - t$c0 + 1L, length(rows)) +
      (t$c1 - t$c0 + 1L) * rep(thin$iy[rows] - t$r0, each = length(cols))
    out$tiles[nrow(out$tiles) + 1L, ] <- c(range(cols), range(rows))
    out$parts[[length(out$parts) + 1L]] <- lapply(parts[[k]], `[`, at)
  }
  out
}

# Default tiles whose windows are mostly halo (the memory left no room for
# tiles five halos across) match each cell many times over: say so, with
# the ways out. Judged as for a tile away from the grid's edges, whose
# window they clip least.
warnHaloTiles <- function(tiles, extents, halo, levels) {
  if (nrow(tiles) < 2L) return(invisible())
  side <- c(tiles$c1[1] - tiles$c0[1], tiles$r1[1] - tiles$r0[1]) + 1
  window <- pmin(extents, side + 2 * halo)
  times <- prod(as.double(window)) / prod(as.double(side))
  if (times < 2) return(invisible())
  warning(sprintf(paste0(
    "the default tiles (%s cells, what the memory left allows) have windows of %s cells, ",
    "mostly the halo that the motion of %d level%s needs (%d cells on each side), so each ",
    "cell's motion is matched about %.0f times over; give `tileSize` (tiles of %d cells or more ",
    "hold more of their own), or fewer `levels` or a smaller `radius` for a narrower halo"),
    paste(side, collapse = " x "), paste(window, collapse = " x "), levels,
    if (levels == 1L) "" else "s", halo, times, 5L * halo), call. = FALSE)
}
