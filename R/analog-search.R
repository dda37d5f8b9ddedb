# The search for analogues in one tile: its window, its bands of rows and
# the values they are matched on. The nearest analogue is searched in
# analog-nearest.R, the most similar cell in analog-best.R; cells that
# cannot have one are set aside first (analog-reach.R).

# Cells along each side of the blocks the most similar cell is searched in.
analogBlock <- 64L

# For each cell of the tile: the row of the lag table that points to its
# analogue (NA for none), the climate distance, and whether one was found
# (NA where the climate it is matched from, present or future backward, is
# incomplete). On
# longitude/latitude grids the tile's rows go in bands, each searched with
# the lags and the halo its own cells' width needs: a row near a pole
# reaches round whole parallels, one near the equator a few columns.
analogTile <- function(tile, window, context) {
  window <- infiniteAsMissing(window)
  nc <- tile$c1 - tile$c0 + 1L
  nr <- tile$r1 - tile$r0 + 1L
  bands <- if (is.null(context$bounds)) {
    cbind(first = 1L, last = nr)
  } else {
    rowBands(apply(context$bounds[tile$r0:tile$r1, , drop = FALSE], 1L, max), analogBlock)
  }
  lag <- rep(NA_integer_, nc * nr)
  climate <- rep(NA_real_, nc * nr)
  analog <- rep(NA, nc * nr)
  for (b in seq_len(nrow(bands))) {
    rows <- bands[b, 1]:bands[b, 2]
    found <- analogBand(tile, window, rows, context)
    cells <- (rows[1] - 1L) * nc + seq_len(nc * length(rows))
    lag[cells] <- found$lag
    climate[cells] <- found$climate
    analog[cells] <- found$analog
  }
  list(lag = lag, climate = climate, analog = analog)
}

# A tile's window: its cells and as many more on every side as its rows
# reach (tile$hx, tile$hy). Rows beyond the grid are missing; columns too,
# unless the grid goes round the globe, where they come from across the
# antimeridian, and a window that would go all the way round holds every
# column once, in grid order.
analogWindow <- function(tile, context, read) {
  rows <- (tile$r0 - tile$hy):(tile$r1 + tile$hy)
  rows <- replace(rows, rows < 1L | rows > context$extents[2], NA)
  fillWindow(windowColumns(tile, tile$hx, context), rows, context$extents[1], read)
}

# The grid columns of a tile's columns and hx more on each side (NA beyond
# the grid), or every column once where they go round the globe.
windowColumns <- function(tile, hx, context) {
  nx <- context$extents[1]
  cols <- (tile$c0 - hx):(tile$c1 + hx)
  if (!context$wrap) return(replace(cols, cols < 1L | cols > nx, NA))
  if (length(cols) >= nx) return(seq_len(nx))
  (cols - 1L) %% nx + 1L
}

# The search of the tile rows `rows` (a band) in the tile's window, with the
# lags within reach of the band's rows.
analogBand <- function(tile, window, rows, context) {
  nc <- tile$c1 - tile$c0 + 1L
  nr <- length(rows)
  geometry <- context$geometry
  lonlat <- geometry$crs == "lonlat"
  mapLags <- context$lags
  if (geometry$northDown) mapLags[, 2] <- -mapLags[, 2]
  if (!geometry$eastward) mapLags[, 1] <- -mapLags[, 1]
  near <- bandLags(geometry, tile$r0 - 1L + rows, mapLags, context$bounds, context$maxDistance)
  context$lags <- context$lags[near$use, , drop = FALSE]
  halo <- c(max(abs(context$lags[, 1])), max(abs(context$lags[, 2])))
  context$halo <- halo
  window <- bandWindow(window, tile, rows, halo, context)
  d <- dim(window)
  values <- analogValues(window, context$K, context$standard, isTRUE(context$backward))
  window <- NULL
  atWindow <- rep(halo[1] + seq_len(nc), nr) + d[1] * rep(halo[2] + seq_len(nr) - 1L, each = nc)
  complete <- rowSums(is.na(matrix(values$present, ncol = context$K)[atWindow, , drop = FALSE])) == 0L
  context$offsets <- context$lags[, 1] + d[1] * context$lags[, 2]
  found <- if (context$method == "nearest") {
    # A band of a few rows (near a pole, most of its parallel in reach)
    # costs less searched whole than set aside by withinReach(); cells
    # without an analogue find none either way.
    cells <- which(if (nr <= 4L) complete else complete & withinReach(values, atWindow, context))
    nearestAnalogs(cells, atWindow[cells], if (lonlat) (cells - 1L) %/% nc + 1L else 1L,
                   near$dist, values, context)
  } else {
    bestInBlocks(complete, atWindow, near$dist, nc, lonlat, values, context)
  }
  lag <- rep(NA_integer_, nc * nr)
  climate <- rep(NA_real_, nc * nr)
  analog <- ifelse(complete, FALSE, NA)
  lag[found$cell] <- near$use[found$lag]
  climate[found$cell] <- sqrt(found$acc)
  analog[found$cell] <- TRUE
  list(lag = lag, climate = climate, analog = analog)
}

# The part of a tile's window that the band of tile rows `rows` needs: its
# rows and its columns with `halo` (x, y) more on each side. The window
# itself where that is all of it.
bandWindow <- function(window, tile, rows, halo, context) {
  nr <- tile$r1 - tile$r0 + 1L
  nx <- context$extents[1]
  full <- context$wrap && (tile$c1 - tile$c0 + 1L + 2L * tile$hx) >= nx
  if (!full && halo[1] == tile$hx && halo[2] == tile$hy && rows[1] == 1L && rows[length(rows)] == nr) {
    return(window)
  }
  at <- (rows[1] - halo[2]):(rows[length(rows)] + halo[2]) + tile$hy
  cols <- (tile$c0 - halo[1]):(tile$c1 + halo[1])
  cols <- if (full) (cols - 1L) %% nx + 1L else cols - (tile$c0 - tile$hx) + 1L
  window[cols, at, , drop = FALSE]
}

# The values analogues are checked on: as they are, or standardised. The
# search looks from each cell's `present` to its neighbours' `future`; a
# backward search looks from each cell's future climate to its neighbours'
# present one, so the periods change places.
analogValues <- function(window, K, standard, backward = FALSE) {
  present <- window[, , seq_len(K), drop = FALSE]
  future <- window[, , K + seq_len(K), drop = FALSE]
  if (!is.null(standard)) {
    present <- standardiseLayers(present, standard)
    future <- standardiseLayers(future, standard)
  }
  if (backward) return(list(present = future, future = present))
  list(present = present, future = future)
}

standardiseLayers <- function(v, standard) {
  d <- dim(v)
  m <- matrix(v, ncol = d[3])
  m <- sweep(sweep(m, 2L, standard$centre), 2L, standard$scale, "/")
  array(m, d)
}

# For each cell, the pair of least `key` (ties by the lag's row); cells
# with several equal keys draw one of them from R's stream, one number per
# such cell in cell order, as the compiled search draws its ties.
drawAmong <- function(cell, key, lag, acc) {
  o <- order(cell, key, lag)
  cell <- cell[o]
  key <- key[o]
  lag <- lag[o]
  acc <- acc[o]
  first <- !duplicated(cell)
  least <- key[first][cumsum(first)]
  tied <- key == least
  cell <- cell[tied]
  lag <- lag[tied]
  acc <- acc[tied]
  runs <- rle(cell)
  n <- runs$lengths
  pick <- cumsum(c(1L, n[-length(n)]))
  many <- n > 1L
  if (any(many)) pick[many] <- pick[many] + as.integer(floor(stats::runif(sum(many)) * n[many]))
  list(cell = cell[pick], lag = lag[pick], acc = acc[pick])
}
