# Image pyramids of frames ([x, y] matrices in stored order): levels down and
# up, and frames warped by a motion field.

# Frames a level coarser: a [1 4 6 4 1] / 16 binomial blur along each axis
# (missing values weighted out, edges repeated), taken only at every second
# cell from the first.
pyramidDown <- function(f) {
  # The blur at every second cell from the first along each axis, its
  # terms gathered from the frame with the edge cells repeated.
  taps <- function(n) {
    at <- seq(1L, n, by = 2L)
    lapply(-2:2, function(k) pmin(pmax(at + k, 1L), n))
  }
  tx <- taps(nrow(f))
  ty <- taps(ncol(f))
  blur <- function(m) {
    rows <- function(k) m[tx[[k]], , drop = FALSE]
    s <- rows(1) + rows(5) + 4 * (rows(2) + rows(4)) + 6 * rows(3)
    cols <- function(k) s[, ty[[k]], drop = FALSE]
    cols(1) + cols(5) + 4 * (cols(2) + cols(4)) + 6 * cols(3)
  }
  # Without missing values every weight is 256.
  if (!anyNA(f)) return(blur(f) / 256)
  present <- !is.na(f)
  value <- f
  value[!present] <- 0
  weight <- blur(present + 0)
  out <- blur(value) / weight
  out[weight == 0] <- NA_real_
  out
}

# A frame of the next finer level's size from a coarse one, bilinear: cell
# i of the fine level lies at coarse position (i - 1) / 2 + 1, so odd cells
# take a coarse cell's value and even ones the mean of two (edges repeated).
pyramidUp <- function(m, nx, ny) {
  # Along x the odd cells are m's own rows ((a + a) / 2 is a) and the even
  # ones the means of two, interleaved as the rows of a two-row matrix;
  # along y the same with columns, put in place.
  n <- nrow(m)
  k <- (nx + 1L) %/% 2L
  if (k <= n && nx > 1L) {
    own <- if (k == n) m else m[seq_len(k), , drop = FALSE]
    mid <- (own + m[pmin(seq_len(k) + 1L, n), , drop = FALSE]) / 2
    dim(own) <- dim(mid) <- NULL
    m <- rbind(own, mid)
    dim(m) <- c(2L * k, length(m) %/% (2L * k))
    if (nx < 2L * k) m <- m[seq_len(nx), , drop = FALSE]
  } else {
    x <- doubling(n, nx)
    m <- (m[x$lo, , drop = FALSE] + m[x$hi, , drop = FALSE]) / 2
  }
  n <- ncol(m)
  k <- (ny + 1L) %/% 2L
  if (k <= n && ny > 1L) {
    own <- if (k == n) m else m[, seq_len(k), drop = FALSE]
    mid <- (own + m[, pmin(seq_len(k) + 1L, n), drop = FALSE]) / 2
    out <- matrix(0, nrow(m), ny)
    out[, seq.int(1L, by = 2L, length.out = k)] <- own
    out[, seq.int(2L, by = 2L, length.out = ny %/% 2L)] <-
      if (ny < 2L * k) mid[, seq_len(k - 1L), drop = FALSE] else mid
    return(out)
  }
  y <- doubling(n, ny)
  (m[, y$lo, drop = FALSE] + m[, y$hi, drop = FALSE]) / 2
}

# Cells 1..size of a finer level from n of a coarser one: odd cells take
# a coarse cell's value, even ones the mean of two (edges repeated).
doubling <- function(n, size) {
  k <- (seq_len(size) + 1L) %/% 2L
  list(lo = pmin(k, n), hi = pmin(k + (seq_len(size) %% 2L == 0L), n))
}

# A frame on a grid twice as fine along each axis: cell (i, j) of the frame
# at (2i - 1, 2j - 1), the cells between by Keys' cubic convolution (a =
# -1/2, at half a cell the taps -1/16, 9/16, 9/16, -1/16), edge cells
# repeated. Warps then read it bilinearly: bilinear values on the frame
# itself are biased towards the mean between cells, by up to 0.03 cells of
# motion on smooth fields, on the finer grid by a fifth of that, and one
# upsampling a level serves every warp of it. A missing value among the
# taps makes a value between cells missing.
upsampleFrame <- function(m) {
  nx <- nrow(m)
  ny <- ncol(m)
  out <- matrix(0, 2L * nx, 2L * ny)
  # In bands of columns, which keep the temporaries small.
  for (cols in columnBands(nx, ny)) {
    out[, seq.int(2L * cols[1] - 1L, 2L * cols[length(cols)])] <- upsampleColumns(m, cols)
  }
  out
}

# Columns 2 c0 - 1 to 2 c1 of upsampleFrame(m), for the run of columns
# `cols` = c0:c1 of m: a window of the finer grid, for a band of a frame.
upsampleColumns <- function(m, cols) {
  nx <- nrow(m)
  ny <- ncol(m)
  # The value halfway between each cell and the next, from the four taps
  # around it (k = -1, 0, 1, 2 cells on, edge cells repeated).
  halfway <- function(take) (9 * (take(0L) + take(1L)) - (take(-1L) + take(2L))) / 16
  rowTaps <- function(k) pmin(pmax(seq_len(nx) + k, 1L), nx)
  # The two columns either side that the cells between columns take.
  span <- max(1L, cols[1] - 2L):min(ny, cols[length(cols)] + 2L)
  band <- m[, span, drop = FALSE]
  across <- halfway(function(k) band[rowTaps(k), , drop = FALSE])
  colTaps <- function(k) match(pmin(pmax(cols + k, 1L), ny), span)
  along <- function(v) halfway(function(k) v[, colTaps(k), drop = FALSE])
  keep <- match(cols, span)
  # Rows interleaved as those of a two-row matrix, then columns put in
  # place.
  rows <- function(a, b) {
    dim(a) <- dim(b) <- NULL
    ab <- rbind(a, b)
    dim(ab) <- c(2L * nx, length(ab) %/% (2L * nx))
    ab
  }
  out <- matrix(0, 2L * nx, 2L * length(cols))
  out[, seq.int(1L, by = 2L, length.out = length(cols))] <-
    rows(band[, keep, drop = FALSE], across[, keep, drop = FALSE])
  # Each band-sized temporary goes once used.
  band <- along(band)
  across <- along(across)
  out[, seq.int(2L, by = 2L, length.out = length(cols))] <- rows(band, across)
  out
}

# The later frame seen from each cell moved by the field (dx, dy), read
# bilinearly from its upsampled frame `fine`: warped[i, j] = later at (i +
# dx, j + dy), positions beyond the edge moved onto it. The fraction of a
# cell comes from the move alone (i + d lies at 2i - 1 + 2d on the fine
# grid), so that it does not depend on where a window starts. A missing
# value weighs only where its weight is not exactly 0: at whole-cell and
# half-cell moves most of the four weigh nothing.
warpFrame <- function(fine, dx, dy, outside = FALSE) {
  nx <- nrow(fine) %/% 2L
  ny <- ncol(fine) %/% 2L
  out <- matrix(NA_real_, nx, ny)
  missing <- anyNA(fine)
  # Bands of columns keep the temporaries of the warp small.
  for (cols in columnBands(nx, ny)) {
    out[, cols] <- warpCells(fine, cols, dx[, cols, drop = FALSE], dy[, cols, drop = FALSE],
                             outside, missing)
  }
  out
}

# The window of upsampleFrame(later) that warpCells() reads for the cells
# of columns `cols` moved by dy: the columns from the least move on to the
# largest, edges included where a move reaches them. Values are those of
# the whole upsampled frame, as each fine cell comes from its own taps.
fineWindow <- function(later, cols, dy) {
  ny <- ncol(later)
  reach <- suppressWarnings(range(dy, na.rm = TRUE))
  reach <- if (reach[1] > reach[2]) c(0, 0) else pmin(pmax(reach, -ny), ny)
  from <- max(1L, cols[1] + as.integer(floor(reach[1])))
  to <- min(ny, cols[length(cols)] + as.integer(ceiling(reach[2])))
  list(fine = upsampleColumns(later, from:to), from = from)
}

# Columns 1..ny in bands of about 2^17 cells of nx, each a multiple of `by`
# columns wide (but the last).
columnBands <- function(nx, ny, cells = 2^17, by = 1L) {
  width <- max(1L, as.integer(cells %/% nx) %/% by) * by
  starts <- seq(1L, ny, by = width)
  lapply(starts, function(c0) c0:min(ny, c0 + width - 1L))
}

# warpFrame() for the cells of columns `cols`, their moves dx and dy;
# `missing` says whether `fine` has missing values. `fine` may be a window
# of the upsampled frame (see fineWindow()), from its column 2 from - 1 of
# a frame of `ny` columns.
# With `doubled`, dx and dy are twice the moves (moves on the fine grid).
warpCells <- function(fine, cols, dx, dy, outside, missing, ny = ncol(fine) %/% 2L, from = 1L,
                      doubled = FALSE) {
  nx <- nrow(fine) %/% 2L
  # Positions on the fine grid as doubles (whole numbers, so exact), which
  # R indexes with as readily as integers and without a conversion.
  # `start` are the fine positions of the rows (or columns) of the cells,
  # `cells(k)` the cells of those rows (columns) k.
  onGrid <- function(base, d, n, start, cells) {
    d2 <- if (doubled) d else 2 * d
    dim(d2) <- NULL
    whole <- floor(d2)
    at <- base + whole
    t <- d2 - whole
    beyond <- NULL
    # Only the cells near an edge are moved onto it: those of the rows
    # (columns) that the moves may take off the grid.
    reach <- range(whole)
    near <- which(start + reach[1] < 1 | start + reach[2] >= 2 * n - 1)
    if (length(near)) {
      near <- cells(near)
      a <- at[near]
      off <- near[a < 1 | a >= 2 * n - 1]
      if (outside) {
        a <- at[off]
        beyond <- off[a < 1 | a > 2 * n - 1 | (a == 2 * n - 1 & t[off] > 0)]
      }
      at[off] <- pmin(pmax(at[off], 1), 2 * n - 1)
      t[off] <- 0
    }
    list(at = at, t = t, beyond = beyond)
  }
  rows <- seq.int(1, by = 2, length.out = nx)
  px <- onGrid(rep(rows, length(cols)), dx, nx, rows, function(k) {
    as.vector(outer(k, nx * (seq_along(cols) - 1), `+`))
  })
  py <- onGrid(rep(2 * cols - 1, each = nx), dy, ny, 2 * cols - 1, function(k) {
    as.vector(outer(seq_len(nx), nx * (k - 1), `+`))
  })
  width <- 2 * nx
  i00 <- px$at + width * (py$at - (2 * from - 1))
  tx <- px$t
  ty <- py$t
  px$at <- px$t <- py$at <- py$t <- NULL
  # The taps are read as they are weighed, so that few cell-sized
  # temporaries are held at once.
  if (missing) {
    v00 <- fine[i00]
    v10 <- fine[i00 + 1]
    v01 <- fine[i00 + width]
    v11 <- fine[i00 + (width + 1)]
    # (1 - tx) (1 - ty) is never 0.
    bad <- is.na(v00) | (is.na(v10) & tx != 0) | (is.na(v01) & ty != 0) |
      (is.na(v11) & tx != 0 & ty != 0)
    v00[is.na(v00)] <- 0
    v10[is.na(v10)] <- 0
    v01[is.na(v01)] <- 0
    v11[is.na(v11)] <- 0
    low <- v00 + tx * (v10 - v00)
    high <- v01 + tx * (v11 - v01)
    rm(v00, v10, v01, v11)
  } else {
    v0 <- fine[i00]
    low <- v0 + tx * (fine[i00 + 1] - v0)
    v0 <- fine[i00 + width]
    high <- v0 + tx * (fine[i00 + (width + 1)] - v0)
    rm(v0)
  }
  rm(i00, tx)
  out <- low + ty * (high - low)
  if (missing) out[bad] <- NA_real_
  if (!is.null(px$beyond)) out[px$beyond] <- NA_real_
  if (!is.null(py$beyond)) out[py$beyond] <- NA_real_
  out
}

# The later frame seen from each cell of columns `cols` moved by whole
# cells (dx, dy), as warpFrame() would give it for whole-cell moves,
# without the taps that weigh nothing. Only the cells whose moves leave the
# grid are moved onto its edge.
shiftFrame <- function(later, dx, dy, cols = seq_len(ncol(later))) {
  nx <- nrow(later)
  ny <- ncol(later)
  # `start` are the rows (columns) of the cells, `cells(k)` the cells of
  # those rows (columns) k: only those of the rows the moves may take off
  # the grid are looked at.
  onto <- function(at, d, n, start, cells) {
    reach <- suppressWarnings(range(d, na.rm = TRUE))
    near <- which(start + reach[1] < 1 | start + reach[2] > n)
    if (length(near)) {
      near <- cells(near)
      off <- near[which(at[near] < 1 | at[near] > n)]
      at[off] <- pmin(pmax(at[off], 1), n)
    }
    at
  }
  x <- onto(rep(seq_len(nx), length(cols)) + as.vector(dx), dx, nx, seq_len(nx), function(k) {
    as.vector(outer(k, nx * (seq_along(cols) - 1), `+`))
  })
  y <- onto(rep(cols, each = nx) + as.vector(dy), dy, ny, cols, function(k) {
    as.vector(outer(seq_len(nx), nx * (k - 1), `+`))
  })
  matrix(later[x + nx * (y - 1)], nx, length(cols))
}
