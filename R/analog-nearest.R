# The nearest analogue, searched ring by ring, nearest first, on the cells
# still without one: for each lag of a ring, every such cell's pair is
# checked at once, layer by layer, and a pair off on one layer is dropped
# there. That rejects most pairs at their first layer; the compiled search
# scores every layer of every pair (and, laid out as in analog-best.R, as
# many pairs again), which measured several times slower here.

# Pairs of cells and lags checked at once by the nearest search where few
# cells are open; with more, a lag at a time costs less.
pairChunk <- 2^12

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
    list(i = byRow[rep(first[k], m[k]) + sequence(m[k]) - 1L], l = rep(lag[k], m[k]))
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
