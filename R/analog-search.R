# The search for analogues in one tile.
#
# The nearest analogue is searched ring by ring, nearest first, on the
# cells still without one: for each lag of a ring, every such cell's pair
# is checked at once, layer by layer, and a pair off on one layer is
# dropped there. That rejects most pairs at their first layer; the
# compiled search scores every layer of every pair (and, laid out as below,
# as many pairs again), which measured several times slower here.
#
# The most similar cell ("best") is the compiled squared-difference
# search's own question. It compares a cell's series with its neighbours'
# in one array, so the two periods are interleaved along x: the present
# series of grid column i sits at an odd position, the future one right
# after it, and the lag (dx, dy) becomes (2 dx + 1, dy), from a present
# series to a future one. Each block of cells gets such an array with a
# margin H (odd, at least the longest interleaved lag) on every side, and
# the search includes the lag (H, 0), of length exactly H: the searched
# box is then the block itself.

analogBlock <- 64L
# Pairs of cells and lags checked at once by the nearest search where few
# cells are open; with more, a lag at a time costs less.
pairChunk <- 2^12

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

# The search of the tile rows `rows` (a band) in the tile's window.
analogBand <- function(tile, window, rows, context) {
  K <- context$K
  geometry <- context$geometry
  lonlat <- geometry$crs == "lonlat"
  nc <- tile$c1 - tile$c0 + 1L
  nr <- length(rows)
  mapLags <- context$lags
  if (geometry$northDown) mapLags[, 2] <- -mapLags[, 2]
  if (!geometry$eastward) mapLags[, 1] <- -mapLags[, 1]
  near <- bandLags(geometry, tile$r0 - 1L + rows, mapLags, context$bounds, context$maxDistance)
  use <- near$use
  context$lags <- context$lags[use, , drop = FALSE]
  halo <- c(max(abs(context$lags[, 1])), max(abs(context$lags[, 2])))
  context$halo <- halo
  window <- bandWindow(window, tile, rows, halo, context)
  d <- dim(window)
  values <- analogValues(window, K, context$standard, isTRUE(context$backward))
  atWindow <- rep(halo[1] + seq_len(nc), nr) + d[1] * rep(halo[2] + seq_len(nr) - 1L, each = nc)
  complete <- rowSums(is.na(matrix(values$present, ncol = K)[atWindow, , drop = FALSE])) == 0L
  window <- NULL
  lag <- rep(NA_integer_, nc * nr)
  climate <- rep(NA_real_, nc * nr)
  analog <- ifelse(complete, FALSE, NA)
  context$offsets <- context$lags[, 1] + d[1] * context$lags[, 2]
  keep <- function(found) {
    lag[found$cell] <<- use[found$lag]
    climate[found$cell] <<- sqrt(found$acc)
    analog[found$cell] <<- TRUE
  }
  if (context$method == "nearest") {
    cells <- which(complete & withinReach(values, atWindow, context))
    keep(nearestAnalogs(cells, atWindow[cells], if (lonlat) (cells - 1L) %/% nc + 1L else 1L,
                        near$dist, values, context))
    return(list(lag = lag, climate = climate, analog = analog))
  }
  buffer <- new.env()
  for (by0 in seq(1L, nr, by = analogBlock)) {
    band <- by0:min(nr, by0 + analogBlock - 1L)
    dist <- if (lonlat) near$dist[band, , drop = FALSE] else near$dist
    for (bx0 in seq(1L, nc, by = analogBlock)) {
      cols <- bx0:min(nc, bx0 + analogBlock - 1L)
      cells <- rep(cols, length(band)) + nc * rep(band - 1L, each = length(cols))
      cells <- cells[complete[cells]]
      if (!length(cells)) next
      block <- list(cells = cells, x0 = cols[1], y0 = band[1], nx = length(cols), ny = length(band),
                    row = if (lonlat) (cells - 1L) %/% nc + 2L - by0 else rep(1L, length(cells)),
                    dist = dist, atWindow = atWindow[cells], nc = nc)
      keep(bestAnalogs(block, values, context, buffer))
    }
  }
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

# The interleaved array of a block (see the top of this file) from windows
# [x, y, layer] of the two periods with a halo of halo[1] columns and
# halo[2] rows (put in `buffer$z`), and the positions of its cells in it. Near a pole the margin
# H is hundreds of cells on every side, though the rows within the window
# are a few: the array of the block before (in `buffer`, of the same size)
# is used again with those rows made missing, rather than a new one filled
# with missing values, most of the work there. Its values are the same.
interleaveBlock <- function(block, present, future, halo, H, buffer = new.env()) {
  K <- dim(present)[3]
  NX <- 2L * block$nx + 2L * H
  NY <- block$ny + 2L * H
  o <- seq_len(NX) - H - 1L
  col <- halo[1] + block$x0 + o %/% 2L
  isFuture <- o %% 2L == 1L
  row <- halo[2] + block$y0 + seq_len(NY) - H - 1L
  rowIn <- which(row >= 1L & row <= dim(present)[2])
  z <- buffer$z
  # Taken out of the buffer, the array has one reference and is changed in place.
  buffer$z <- NULL
  if (length(dim(z)) == 3L && all(dim(z) == c(NX, NY, K))) {
    z[, buffer$rows, ] <- NA_real_
  } else {
    # The last block's array goes before this one is made.
    z <- NULL
    z <- array(NA_real_, c(NX, NY, K))
  }
  buffer$rows <- rowIn
  colIn <- col >= 1L & col <= dim(present)[1]
  p <- which(colIn & !isFuture)
  f <- which(colIn & isFuture)
  z[p, rowIn, ] <- present[col[p], row[rowIn], , drop = FALSE]
  z[f, rowIn, ] <- future[col[f], row[rowIn], , drop = FALSE]
  tileCol <- (block$cells - 1L) %% block$nc + 1L
  tileRow <- (block$cells - 1L) %/% block$nc + 1L
  at <- H + 1L + 2L * (tileCol - block$x0) + NX * (H + tileRow - block$y0)
  # Kept in the buffer alone: a list holding it too would make the next
  # block's change a copy.
  buffer$z <- z
  list(at = at, NX = NX, ny = block$ny)
}

# The compiled search of an interleaved block over lags `use` of the
# table: for each cell the row of `use` chosen (or length(use) + 1 for the
# lag that sets the box) and its score, as the search adds it up.
searchBlock <- function(z, inter, stored, use, H) {
  lags <- rbind(cbind(2 * stored[use, 1] + 1, stored[use, 2]), c(H, 0))
  index <- sqDiffIndex(z, lags)[inter$at]
  offsets <- lags[, 1] + inter$NX * lags[, 2]
  # The scores read only the block's rows and those its lags reach: taken
  # from them alone, which also leaves z unshared, to be changed in place
  # for the next block.
  reach <- max(abs(lags[, 2]))
  rows <- (H + 1L - reach):(H + inter$ny + reach)
  list(index = index, score = sqDiffAt(z[, rows, , drop = FALSE], offsets[index],
                                       inter$at - inter$NX * (rows[1] - 1L)))
}

# The longest interleaved lag, rounded up to an odd number.
interleavedMargin <- function(stored) {
  r <- ceiling(max(sqrt((2 * stored[, 1] + 1)^2 + stored[, 2]^2)))
  as.integer(r + (r %% 2 == 0))
}

# The nearest analogue of the cells `cells` (positions in the tile, at
# window positions `at`, in tile rows `row`), ring by ring; `dist` holds the
# distance of every lag from each tile row (one row for all where it does
# not depend on the row).
nearestAnalogs <- function(cells, at, row, dist, values, context) {
  rings <- ringPlan(dist, context)
  out <- list(cell = integer(), lag = integer(), acc = numeric())
  open <- seq_along(cells)
  for (s in rings$shells) {
    if (!length(open)) break
    # The open cells' present values of the first layer, once per ring.
    from0 <- at[open]
    p0 <- values$present[from0]
    found <- lapply(ringPairs(rings, s, row[open]), function(pairs) {
      matchPairs(pairs$i, pairs$l, open, from0, p0, values, context)
    })
    found <- found[!vapply(found, is.null, TRUE)]
    if (!length(found)) next
    cell <- unlist(lapply(found, `[[`, "cell"))
    lag <- unlist(lapply(found, `[[`, "lag"))
    key <- if (rings$byRow) dist[cbind(row[cell], lag)] else dist[1L, lag]
    chosen <- drawAmong(cell, key, lag, unlist(lapply(found, `[[`, "acc")))
    out <- Map(c, out, list(cell = cells[chosen$cell], lag = chosen$lag, acc = chosen$acc))
    open <- open[!(open %in% chosen$cell)]
  }
  out
}

# The rings of lags, each `width` wide, within maxDistance: `shells` to
# search, and the lags of each ring; where the distance of a lag depends on
# the row (longitude/latitude), the (row, lag) pairs of each ring, as
# positions in `dist`.
ringPlan <- function(dist, context) {
  shell <- ceiling(dist / context$width)
  shell[dist > context$maxDistance] <- NA
  last <- suppressWarnings(max(shell, na.rm = TRUE))
  shells <- if (is.finite(last)) seq(0, last) else numeric()
  at <- which(!is.na(shell))
  list(shells = shells, byRow = nrow(dist) > 1L, rows = nrow(dist),
       ring = split(at, factor(shell[at], levels = shells)))
}

# The pairs (cell, lag) of ring s to check, in chunks: `i` positions among
# the open cells, whose tile rows are `openRow`, and `l` rows of the lag
# table (one for all the chunk's cells, or one each). A lag's ring does not
# depend on the row: a chunk is one lag over every open cell, or several
# lags where few cells are open. Otherwise each (row, lag) pair of the ring
# goes with the open cells of its row, every pair one element, near a pole
# hundreds of lags to a ring.
ringPairs <- function(rings, s, openRow) {
  at <- rings$ring[[s + 1L]]
  n <- length(openRow)
  if (!length(at) || !n) return(list())
  if (!rings$byRow) {
    if (length(at) == 1L || n >= pairChunk) return(lapply(at, function(l) list(i = seq_len(n), l = l)))
    per <- max(1L, as.integer(pairChunk %/% n))
    return(lapply(split(at, ceiling(seq_along(at) / per)), function(group) {
      list(i = rep(seq_len(n), times = length(group)), l = rep(group, each = n))
    }))
  }
  lagRow <- (at - 1L) %% rings$rows + 1L
  lag <- (at - 1L) %/% rings$rows + 1L
  byRow <- order(openRow)
  count <- tabulate(openRow, rings$rows)
  first <- cumsum(c(0L, count))[lagRow] + 1L
  m <- count[lagRow]
  chunk <- (cumsum(m) - 1L) %/% max(pairChunk * 8L, n) + 1L
  lapply(split(seq_along(at)[m > 0L], chunk[m > 0L]), function(k) {
    list(i = byRow[sequence(m[k], from = first[k])], l = rep(lag[k], m[k]))
  })
}

# The pairs (open[i], l) whose climates match: within the tolerance on the
# first layer (checked on all), then layer by layer on those left, most
# pairs dropped at their first layer. Their cells (positions in the tile's
# cells), lags and climate sums of squares, or NULL for none.
matchPairs <- function(i, l, open, from0, p0, values, context) {
  tol <- context$tolerance
  euclidean <- context$match == "euclidean"
  diff <- values$future[from0[i] + context$offsets[l]] - p0[i]
  ok <- if (euclidean) which(diff^2 <= tol^2) else which(abs(diff) <= tol[1])
  if (!length(ok)) return(NULL)
  o <- open[i[ok]]
  from <- from0[i[ok]]
  if (length(l) > 1L) l <- l[ok]
  to <- from + context$offsets[l]
  acc <- diff[ok]^2
  d <- dim(values$present)
  plane <- d[1] * d[2]
  for (k in seq_len(d[3])[-1L]) {
    if (!length(o)) break
    shift <- plane * (k - 1L)
    diff <- values$future[to + shift] - values$present[from + shift]
    acc <- acc + diff^2
    ok <- if (euclidean) which(acc <= tol^2) else which(abs(diff) <= tol[k])
    if (length(ok) < length(o)) {
      o <- o[ok]
      if (length(l) > 1L) l <- l[ok]
      from <- from[ok]
      to <- to[ok]
      acc <- acc[ok]
    }
  }
  if (!length(o)) return(NULL)
  list(cell = o, lag = rep_len(l, length(o)), acc = acc)
}

# The climate sums of squares of the pairs of the block's cells `cells`
# (positions in the block) and lags `use` within maxDistance that may be a
# cell's least: those that are numbers, less those whose sum while it is
# added up, layer by layer, already exceeds the whole sum of one pair of
# the same cell (the nearest on the first layer). Sums of squares only
# grow as layers are added, so no pair dropped is a cell's least or ties
# with it. Every pair is one element of a vector, so the loop runs over
# layers only; the sums are added as comparePairs() adds them.
pairSums <- function(block, cells, use, values, context) {
  cell <- rep(cells, times = length(use))
  lag <- rep(use, each = length(cells))
  near <- which(block$dist[cbind(block$row[cell], lag)] <= context$maxDistance)
  cell <- cell[near]
  lag <- lag[near]
  d <- dim(values$present)
  plane <- d[1] * d[2]
  from <- block$atWindow[cell]
  to <- from + context$offsets[lag]
  acc <- 0 + (values$future[to] - values$present[from])^2
  numbers <- which(!is.na(acc))
  o <- numbers[order(cell[numbers], acc[numbers])]
  firstOfCell <- o[!duplicated(cell[o])]
  bound <- rep(Inf, max(cell, 0L))
  whole <- comparePairs(block, cell[firstOfCell], lag[firstOfCell], values, context)$acc
  bound[cell[firstOfCell]] <- ifelse(is.na(whole), Inf, whole)
  for (t in seq_len(d[3])) {
    if (t > 1L) {
      shift <- plane * (t - 1L)
      acc <- acc + (values$future[to + shift] - values$present[from + shift])^2
    }
    keep <- which(!is.na(acc) & acc <= bound[cell])
    if (length(keep) < length(acc)) {
      cell <- cell[keep]
      lag <- lag[keep]
      from <- from[keep]
      to <- to[keep]
      acc <- acc[keep]
    }
  }
  list(cell = cell, lag = lag, acc = acc)
}

# For the pairs (cell, lag): the climate sum of squares, added in layer
# order, and whether the pair is within the tolerance.
comparePairs <- function(block, cell, lag, values, context) {
  d <- dim(values$present)
  from <- block$atWindow[cell]
  to <- from + context$offsets[lag]
  tol <- context$tolerance
  layerwise <- context$match == "layer" && !is.null(tol)
  within <- TRUE
  acc <- 0
  for (t in seq_len(d[3])) {
    shift <- d[1] * d[2] * (t - 1L)
    diff <- values$future[to + shift] - values$present[from + shift]
    if (layerwise) within <- within & abs(diff) <= tol[t]
    acc <- acc + diff^2
  }
  if (context$match == "euclidean" && !is.null(tol)) within <- acc <= tol^2
  list(acc = acc, within = !is.na(within) & within)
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

# The most similar cell within maxDistance: the compiled search over every
# lag in reach of the block's rows; cells whose choice lies beyond their own
# row's reach (or is the lag that sets the box) are decided exactly here.
bestAnalogs <- function(block, values, context, buffer = new.env()) {
  reachable <- which(apply(block$dist, 2L, min) <= context$maxDistance)
  stored <- context$lags
  H <- interleavedMargin(stored[reachable, , drop = FALSE])
  if ((2 * block$nx + 2 * H) * (block$ny + 2 * H) > 8 * length(block$cells) * length(reachable)) {
    # Lags far east and west (near a pole) would pad the interleaved array
    # on every side by many times more cells than there are pairs: every
    # pair in R instead.
    cell <- lag <- integer()
    acc <- numeric()
    redo <- seq_along(block$cells)
  } else {
    inter <- interleaveBlock(block, values$present, values$future, context$halo, H, buffer)
    found <- searchBlock(buffer$z, inter, stored, reachable, H)
    lag <- reachable[found$index]
    inReach <- !is.na(lag) & block$dist[cbind(block$row, ifelse(is.na(lag), 1L, lag))] <= context$maxDistance
    redo <- which(!is.na(found$index) & !inReach)
    cell <- which(inReach)
    acc <- found$score[cell]
    lag <- lag[cell]
  }
  if (length(redo)) {
    hit <- pairSums(block, redo, reachable, values, context)
    chosen <- drawAmong(hit$cell, hit$acc, hit$lag, hit$acc)
    cell <- c(cell, chosen$cell)
    lag <- c(lag, chosen$lag)
    acc <- c(acc, chosen$acc)
  }
  if (!is.null(context$tolerance) && length(cell)) {
    # The best cell is an analogue only within the tolerance.
    pairs <- comparePairs(block, cell, lag, values, context)
    ok <- pairs$within
    out <- which(!ok)
    drawn <- cell
    cell <- cell[ok]
    lag <- lag[ok]
    acc <- acc[ok]
    # Cells equally similar share one sum of squares, so per layer a drawn
    # cell outside the tolerance may have tied with one within it: such a
    # cell, not the draw, decides. Drawing again among those alone keeps
    # the draw uniform over them, and every other draw as it was.
    again <- if (length(out) && context$match == "layer") {
      tiesWithin(block, drawn[out], pairs$acc[out], reachable, values, context)
    }
    if (length(again$cell)) {
      chosen <- drawAmong(again$cell, again$acc, again$lag, again$acc)
      cell <- c(cell, chosen$cell)
      lag <- c(lag, chosen$lag)
      acc <- c(acc, chosen$acc)
    }
  }
  list(cell = block$cells[cell], lag = lag, acc = acc)
}

# The pairs (cell, lag) of lags `use` within maxDistance, each cell's
# climate sum of squares equal to its `score` and every layer within the
# tolerance, checked lag by lag and layer by layer over the cells.
tiesWithin <- function(block, cells, score, use, values, context) {
  d <- dim(values$present)
  plane <- d[1] * d[2]
  tol <- context$tolerance
  out <- list(cell = integer(), lag = integer(), acc = numeric())
  for (l in use) {
    c0 <- which(block$dist[cbind(block$row[cells], l)] <= context$maxDistance)
    from <- block$atWindow[cells[c0]]
    to <- from + context$offsets[l]
    acc <- 0
    for (t in seq_len(d[3])) {
      if (!length(c0)) break
      shift <- plane * (t - 1L)
      diff <- values$future[to + shift] - values$present[from + shift]
      # Added in layer order from 0, as comparePairs() adds them.
      acc <- acc + diff^2
      ok <- which(!is.na(diff) & abs(diff) <= tol[t])
      c0 <- c0[ok]
      from <- from[ok]
      to <- to[ok]
      acc <- acc[ok]
    }
    hit <- which(acc == score[c0])
    if (length(hit)) out <- Map(c, out, list(cell = cells[c0[hit]], lag = rep(l, length(hit)), acc = acc[hit]))
  }
  out
}
