# The most similar cell ("best") is the compiled squared-difference
# search's own question. It compares a cell's series with its neighbours'
# in one array, so the two periods are interleaved along x: the present
# series of grid column i sits at an odd position, the future one right
# after it, and the lag (dx, dy) becomes (2 dx + 1, dy), from a present
# series to a future one. Each block of cells gets such an array with a
# margin H (odd, at least the longest interleaved lag) on every side, and
# the search includes the lag (H, 0), of length exactly H: the searched
# box is then the block itself. Near a pole H is hundreds of cells though
# the lags reach a few rows north and south: each row of the block, with
# the rows it reaches, is then laid out along one axis instead
# (stripBlock()), which searches the same cells in the same order.

# The most similar cell of each complete cell of a band (`complete` and
# `atWindow` over its nc columns), block by block of analogBlock x
# analogBlock cells; `dist` the distance of every lag from each of its rows
# (longitude/latitude) or from all.
bestInBlocks <- function(complete, atWindow, dist, nc, lonlat, values, context) {
  nr <- length(complete) %/% nc
  buffer <- new.env()
  found <- list()
  for (by0 in seq(1L, nr, by = analogBlock)) {
    band <- by0:min(nr, by0 + analogBlock - 1L)
    rowDist <- if (lonlat) dist[band, , drop = FALSE] else dist
    for (bx0 in seq(1L, nc, by = analogBlock)) {
      cols <- bx0:min(nc, bx0 + analogBlock - 1L)
      cells <- rep(cols, length(band)) + nc * rep(band - 1L, each = length(cols))
      cells <- cells[complete[cells]]
      if (!length(cells)) next
      block <- list(cells = cells, x0 = cols[1], y0 = band[1], nx = length(cols), ny = length(band),
                    row = if (lonlat) (cells - 1L) %/% nc + 2L - by0 else rep(1L, length(cells)),
                    dist = rowDist, atWindow = atWindow[cells], nc = nc)
      found[[length(found) + 1L]] <- bestAnalogs(block, values, context, buffer)
    }
  }
  list(cell = unlist(lapply(found, `[[`, "cell")), lag = unlist(lapply(found, `[[`, "lag")),
       acc = unlist(lapply(found, `[[`, "acc")))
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
    lags <- rbind(cbind(2 * stored[reachable, 1] + 1, stored[reachable, 2]), c(H, 0))
    reach <- max(abs(lags[, 2]))
    found <- if (alongOneAxis(block, H, reach)) {
      rowsAlongOneAxis(block, values, context$halo, H, reach, lags)
    } else {
      inter <- interleaveBlock(block, values$present, values$future, context$halo, H, buffer)
      searchBlock(buffer$z, inter, lags, H)
    }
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

# The interleaved array of a block (see the top of this file) from windows
# [x, y, layer] of the two periods with a halo of halo[1] columns and
# halo[2] rows (put in `buffer$z`), and the positions of its cells in it. Near a pole the margin
# H is hundreds of cells on every side, though the rows within the window
# are a few: the array of the block before (in `buffer`, of the same size)
# is used again with those rows made missing, rather than a new one filled
# with missing values, most of the work there. Its values are the same.
# With `padRows`, only that many rows above and below the block.
interleaveBlock <- function(block, present, future, halo, H, buffer = new.env(), padRows = H) {
  K <- dim(present)[3]
  NX <- 2L * block$nx + 2L * H
  NY <- block$ny + 2L * padRows
  o <- seq_len(NX) - H - 1L
  col <- halo[1] + block$x0 + o %/% 2L
  isFuture <- o %% 2L == 1L
  row <- halo[2] + block$y0 + seq_len(NY) - padRows - 1L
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
  at <- H + 1L + 2L * (tileCol - block$x0) + NX * (padRows + tileRow - block$y0)
  # Kept in the buffer alone: a list holding it too would make the next
  # block's change a copy.
  buffer$z <- z
  list(at = at, NX = NX, ny = block$ny)
}

# The compiled search of an interleaved block over its interleaved `lags`
# (the last the lag (H, 0) that sets the box): for each cell the row of
# `lags` chosen and its score, as the search adds it up.
searchBlock <- function(z, inter, lags, H) {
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

# One row of a block's interleaved array along one axis (a matrix
# [position, layer]): first the box, the row's 2 nx cells of the
# interleaved array of interleaveBlock(), so that the compiled search
# scores no other cell; after it that row of the interleaved array (with
# its H columns of margin each side) and `reach` more above and below,
# which the box's lags read. A lag is then one offset, from a cell of the
# box to its place in the second part moved by the lag; a second lag
# column widens the radius without moving any neighbour, so that the
# searched box is exactly the first part, and `r` cells before it and
# after it keep every offset inside the array.
stripBlock <- function(row, present, future, halo, H, reach, lags) {
  rows <- new.env()
  inter <- interleaveBlock(row, present, future, halo, H, rows, padRows = reach)
  NX <- inter$NX
  band <- matrix(rows$z, ncol = dim(present)[3])
  rows <- NULL
  box <- 2L * row$nx
  r <- as.integer(NX * (1L + 2L * reach) + 1L)
  z <- matrix(NA_real_, 2L * r + box, ncol(band))
  z[r + seq_len(box), ] <- band[NX * reach + H + seq_len(box), , drop = FALSE]
  z[r + box + seq_len(nrow(band)), ] <- band
  offsets <- box + H + NX * reach + lags[, 1] + NX * lags[, 2]
  list(z = z, at = inter$at - NX * reach - H + r, offsets = offsets,
       widen = c(sqrt((r - 0.5)^2 - offsets[1]^2), rep(0, length(offsets) - 1L)))
}

# Whether the rows of a block are searched along one axis (rowsAlongOneAxis()):
# where their arrays are smaller than the block's interleaved array.
alongOneAxis <- function(block, H, reach) {
  block$ny * (3 + 4 * reach) < block$ny + 2 * H
}

# searchBlock() row by row of the block, each row along one axis: the box
# of a row is its own cells, so the compiled search scores what it scores
# in the interleaved array, and the rows go in the order it visits them,
# every one (a row without complete cells draws its ties there too).
# Each row's array holds 3 + 4 reach rows of the interleaved array, where
# the block's takes ny + 2 H.
rowsAlongOneAxis <- function(block, values, halo, H, reach, lags) {
  tileRow <- (block$cells - 1L) %/% block$nc + 1L
  found <- lapply(block$y0 - 1L + seq_len(block$ny), function(y) {
    row <- block
    row$cells <- block$cells[tileRow == y]
    row$y0 <- y
    row$ny <- 1L
    searchStrip(stripBlock(row, values$present, values$future, halo, H, reach, lags), lags)
  })
  list(index = unlist(lapply(found, `[[`, "index"), use.names = FALSE),
       score = unlist(lapply(found, `[[`, "score"), use.names = FALSE))
}

# searchBlock() on the array of stripBlock().
searchStrip <- function(strip, lags) {
  index <- as.vector(sqDiffIndex(strip$z, cbind(strip$offsets, strip$widen)))[strip$at]
  list(index = index, score = sqDiffAt(strip$z, strip$offsets[index], strip$at))
}

# The longest interleaved lag, rounded up to an odd number.
interleavedMargin <- function(stored) {
  r <- ceiling(max(sqrt((2 * stored[, 1] + 1)^2 + stored[, 2]^2)))
  as.integer(r + (r %% 2 == 0))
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
