# Coarse-to-fine motion: block matching on the coarsest level of an image
# pyramid, then at each finer level the later frame warped by the field so
# far and a residual step, so that motion reaches radius * 2^(levels - 1)
# cells while each search stays small. Everything here works on whole
# frames ([x, y] matrices in stored order), never cell by cell; every sum
# over a neighbourhood is a fixed sequence of shifted whole-frame additions,
# so a cell's result depends only on the cells around it and a tile's window
# gives the same values as the whole grid wherever its halo reaches.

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
  double <- function(n, size) {
    k <- (seq_len(size) + 1L) %/% 2L
    list(lo = pmin(k, n), hi = pmin(k + (seq_len(size) %% 2L == 0L), n))
  }
  x <- double(nrow(m), nx)
  y <- double(ncol(m), ny)
  m <- (m[x$lo, , drop = FALSE] + m[x$hi, , drop = FALSE]) / 2
  (m[, y$lo, drop = FALSE] + m[, y$hi, drop = FALSE]) / 2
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
  # The value halfway between each cell and the next, from the four taps
  # around it (k = -1, 0, 1, 2 cells on, edge cells repeated).
  halfway <- function(take) (9 * (take(0L) + take(1L)) - (take(-1L) + take(2L))) / 16
  rowTaps <- function(k) pmin(pmax(seq_len(nx) + k, 1L), nx)
  out <- matrix(0, 2L * nx, 2L * ny)
  oddRows <- seq.int(1L, by = 2L, length.out = nx)
  # In bands of columns, each with the two columns either side that its
  # cells between columns take.
  for (cols in columnBands(nx, ny)) {
    span <- max(1L, cols[1] - 2L):min(ny, cols[length(cols)] + 2L)
    band <- m[, span, drop = FALSE]
    across <- halfway(function(k) band[rowTaps(k), , drop = FALSE])
    colTaps <- function(k) match(pmin(pmax(cols + k, 1L), ny), span)
    along <- function(v) halfway(function(k) v[, colTaps(k), drop = FALSE])
    keep <- match(cols, span)
    oddCols <- 2L * cols - 1L
    out[oddRows, oddCols] <- band[, keep, drop = FALSE]
    out[oddRows + 1L, oddCols] <- across[, keep, drop = FALSE]
    out[oddRows, oddCols + 1L] <- along(band)
    out[oddRows + 1L, oddCols + 1L] <- along(across)
  }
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

# Columns 1..ny in bands of about 2^17 cells of nx, each a multiple of `by`
# columns wide (but the last).
columnBands <- function(nx, ny, cells = 2^17, by = 1L) {
  width <- max(1L, as.integer(cells %/% nx) %/% by) * by
  starts <- seq(1L, ny, by = width)
  lapply(starts, function(c0) c0:min(ny, c0 + width - 1L))
}

# warpFrame() for the cells of columns `cols`, their moves dx and dy;
# `missing` says whether `fine` has missing values.
warpCells <- function(fine, cols, dx, dy, outside, missing) {
  nx <- nrow(fine) %/% 2L
  ny <- ncol(fine) %/% 2L
  # Positions on the fine grid as doubles (whole numbers, so exact), which
  # R indexes with as readily as integers and without a conversion.
  onGrid <- function(base, d, n) {
    d2 <- 2 * d
    dim(d2) <- NULL
    whole <- floor(d2)
    at <- base + whole
    t <- d2 - whole
    beyond <- NULL
    span <- range(at)
    if (span[1] < 1 || span[2] >= 2 * n - 1) {
      # Only the cells near an edge are moved onto it.
      off <- which(at < 1 | at >= 2 * n - 1)
      if (outside) {
        a <- at[off]
        beyond <- off[a < 1 | a > 2 * n - 1 | (a == 2 * n - 1 & t[off] > 0)]
      }
      at[off] <- pmin(pmax(at[off], 1), 2 * n - 1)
      t[off] <- 0
    }
    list(at = at, t = t, beyond = beyond)
  }
  px <- onGrid(rep(seq.int(1, by = 2, length.out = nx), length(cols)), dx, nx)
  py <- onGrid(rep(2 * cols - 1, each = nx), dy, ny)
  width <- 2 * nx
  i00 <- px$at + width * (py$at - 1)
  v00 <- fine[i00]
  v10 <- fine[i00 + 1]
  v01 <- fine[i00 + width]
  v11 <- fine[i00 + (width + 1)]
  tx <- px$t
  ty <- py$t
  if (missing) {
    # (1 - tx) (1 - ty) is never 0.
    bad <- is.na(v00) | (is.na(v10) & tx != 0) | (is.na(v01) & ty != 0) |
      (is.na(v11) & tx != 0 & ty != 0)
    v00[is.na(v00)] <- 0
    v10[is.na(v10)] <- 0
    v01[is.na(v01)] <- 0
    v11[is.na(v11)] <- 0
  }
  low <- v00 + tx * (v10 - v00)
  high <- v01 + tx * (v11 - v01)
  out <- low + ty * (high - low)
  if (missing) out[bad] <- NA_real_
  if (!is.null(px$beyond)) out[px$beyond] <- NA_real_
  if (!is.null(py$beyond)) out[py$beyond] <- NA_real_
  out
}

# The later frame seen from each cell moved by whole cells, as warpFrame()
# would give it for whole-cell moves, without the taps that weigh nothing.
shiftFrame <- function(later, dx, dy) {
  nx <- nrow(later)
  ny <- ncol(later)
  x <- pmin(pmax(rep(seq_len(nx), ny) + as.integer(dx), 1L), nx)
  y <- pmin(pmax(rep(seq_len(ny), each = nx) + as.integer(dy), 1L), ny)
  matrix(later[x + nx * (y - 1L)], nx, ny)
}

# Sums over the (2 half + 1)^2 patch around each cell, edge cells repeated,
# or with `edge = FALSE` over the patch's cells inside the grid.
patchSums <- function(m, half, edge = TRUE) {
  if (half == 0L) return(m)
  inHaloBands(nrow(m), ncol(m), half, function(span) {
    list(patchReduce(m[, span, drop = FALSE], half, `+`, edge))
  })[[1]]
}

# The nx x ny matrices that `f` gives, computed in bands of columns each
# with `halo` columns either side: f(span) returns matrices for the columns
# `span`, right wherever the halo reaches. The same values as f over all
# columns, with temporaries a fraction of the frame. With `by = 2` (and an
# even halo) every span starts at an odd column, as work on every second
# column from the first needs.
inHaloBands <- function(nx, ny, halo, f, by = 1L) {
  bands <- columnBands(nx, ny, 2^18, by)
  if (length(bands) == 1L) return(f(seq_len(ny)))
  out <- NULL
  for (cols in bands) {
    span <- max(1L, cols[1] - halo):min(ny, cols[length(cols)] + halo)
    band <- f(span)
    if (is.null(out)) out <- lapply(band, function(b) matrix(0, nx, ny))
    keep <- match(cols, span)
    for (k in seq_along(out)) out[[k]][, cols] <- band[[k]][, keep, drop = FALSE]
  }
  names(out) <- names(band)
  out
}

# `combine` (+, pmax or pmin) over the (2 half + 1)^2 patch around each
# cell, edge cells repeated (or zeros beyond the edge, with `edge = FALSE`).
# The matrix is padded by `half` cells on every side once; along each axis
# runs of 1, 2, 4, ... cells are each the one before combined with itself
# shifted, and the runs that make up 2 half + 1 are combined in turn:
# log2(2 half + 1) or so shifted copies per axis. A shifted copy keeps the
# padded length (its last rows repeated), so that only one copy is made for
# each combination; what the repeats spoil lies beyond the cells kept.
# Every cell combines the same values in the same order wherever the
# matrix starts, so a window of a grid gives the same bits as the whole.
patchReduce <- function(m, half, combine, edge = TRUE) {
  nx <- nrow(m)
  ny <- ncol(m)
  width <- 2L * half + 1L
  if (edge) {
    p <- m[c(rep(1L, half), seq_len(nx), rep(nx, half)),
           c(rep(1L, half), seq_len(ny), rep(ny, half)), drop = FALSE]
  } else {
    p <- matrix(0, nx + 2L * half, ny + 2L * half)
    p[half + seq_len(nx), half + seq_len(ny)] <- m
  }
  rows <- nrow(p)
  cols <- ncol(p)
  s <- runs(p, width, function(x, k) x[shifted(rows, k), , drop = FALSE], combine)
  s <- runs(s[seq_len(nx), , drop = FALSE], width,
            function(x, k) x[, shifted(cols, k), drop = FALSE], combine)
  s[, seq_len(ny), drop = FALSE]
}

# `combine` over `width` consecutive elements along one axis, from each
# one on: runs of 1, 2, 4, ... elements, each the one before combined with
# itself shifted by `shift(x, k)` (k elements on, the length kept), and
# the runs that make up `width` combined in turn.
runs <- function(x, width, shift, combine) {
  s <- NULL
  run <- x
  span <- 1L
  done <- 0L
  repeat {
    if (bitwAnd(width, span) != 0L) {
      s <- if (is.null(s)) run else combine(s, shift(run, done))
      done <- done + span
    }
    if (2L * span > width) break
    run <- combine(run, shift(run, span))
    span <- 2L * span
  }
  s
}

# Indices 1..n shifted k on, the last repeated to keep the length.
shifted <- function(n, k) c((1L + k):n, rep(n, k))

# patchSums(m, half, edge = FALSE) at every second cell from the first
# along both axes. Along each axis the sums of pairs of cells (an odd one
# and the next) come first, so that the patch is `half` pairs and one cell
# on half the cells: about half the work of the sums at every cell, twice.
oddPatchSums <- function(m, half) {
  if (half == 0L) return(m[seq.int(1L, nrow(m), 2L), seq.int(1L, ncol(m), 2L), drop = FALSE])
  nx <- nrow(m)
  ny <- ncol(m)
  kx <- (nx + 1L) %/% 2L
  ky <- (ny + 1L) %/% 2L
  p <- matrix(0, 2L * (kx + half), 2L * (ky + half))
  p[half + seq_len(nx), half + seq_len(ny)] <- m
  along <- function(p, n, take) {
    odd <- take(p, seq.int(1L, by = 2L, length.out = n))
    pairs <- odd + take(p, seq.int(2L, by = 2L, length.out = n))
    s <- runs(pairs, half, function(x, k) take(x, shifted(n, k)), `+`)
    s + take(odd, shifted(n, half))
  }
  s <- along(p, kx + half, function(x, i) x[i, , drop = FALSE])[seq_len(kx), , drop = FALSE]
  along(s, ky + half, function(x, j) x[, j, drop = FALSE])[, seq_len(ky), drop = FALSE]
}

# Largest minus least value over each cell's patch (edge cells repeated):
# 0 for a patch without variation, NA for one with a missing value.
patchRange <- function(m, half) patchReduce(m, half, pmax) - patchReduce(m, half, pmin)

# Central differences along each axis (one-sided at the edges).
frameGradient <- function(m) {
  nx <- nrow(m)
  ny <- ncol(m)
  lo <- function(n) pmax(seq_len(n) - 1L, 1L)
  hi <- function(n) pmin(seq_len(n) + 1L, n)
  gx <- (m[hi(nx), , drop = FALSE] - m[lo(nx), , drop = FALSE]) * 0.5
  gy <- (m[, hi(ny), drop = FALSE] - m[, lo(ny), drop = FALSE]) * 0.5
  # At the edges, over the one cell there is.
  if (nx > 1L) {
    gx[1L, ] <- m[2L, ] - m[1L, ]
    gx[nx, ] <- m[nx, ] - m[nx - 1L, ]
  }
  if (ny > 1L) {
    gy[, 1L] <- m[, 2L] - m[, 1L]
    gy[, ny] <- m[, ny] - m[, ny - 1L]
  }
  list(x = gx, y = gy)
}

# The patch sums of the first frame's gradient products, which the
# Lucas-Kanade steps of a level share: the steps are Gauss-Newton steps on
# the first frame's patch, whose gradients do not move.
lucasKanadeSystem <- function(first, half, sums = function(m) patchSums(m, half, edge = FALSE)) {
  g <- frameGradient(first)
  ix <- g$x
  iy <- g$y
  if (anyNA(ix)) ix[is.na(ix)] <- 0
  if (anyNA(iy)) iy[is.na(iy)] <- 0
  sxx <- sums(ix * ix)
  syy <- sums(iy * iy)
  sxy <- sums(ix * iy)
  det <- sxx * syy - sxy^2
  # Patches whose gradients span fewer than two directions take no step.
  trace <- sxx + syy
  det[!(trace > 0 & det > 1e-9 * trace^2)] <- Inf
  # The inverse of [sxx sxy; sxy syy], which is all the steps need.
  list(ix = ix, iy = iy, xx = syy / det, xy = -sxy / det, yy = sxx / det)
}

# One Lucas-Kanade step on every cell at once: the displacement (over the
# current field) that best aligns the warped later frame with the first
# over each patch, to first order. Missing values weigh nothing. `sums`
# gives the patch sums where the system has them.
lucasKanadeStep <- function(system, first, warped, half,
                            sums = function(m) patchSums(m, half, edge = FALSE)) {
  it <- warped - first
  if (anyNA(it)) it[is.na(it)] <- 0
  sxt <- sums(system$ix * it)
  syt <- sums(system$iy * it)
  dx <- -(system$xx * sxt + system$xy * syt)
  dy <- -(system$xy * sxt + system$yy * syt)
  list(dx = pmax(pmin(dx, 1), -1), dy = pmax(pmin(dy, 1), -1))
}

# The score of the match of each cell's patch in `first` with the same
# patch in the warped later frame: the sum of squared differences, or their
# Pearson correlation.
warpScore <- function(first, warped, half, score) {
  if (score == "sqdiff") return(patchSums((warped - first)^2, half))
  n <- (2 * half + 1)^2
  sa <- patchSums(first, half)
  sb <- patchSums(warped, half)
  cov <- patchSums(first * warped, half) - sa * sb / n
  va <- patchSums(first^2, half) - sa^2 / n
  vb <- patchSums(warped^2, half) - sb^2 / n
  cov / sqrt(va * vb)
}

# Each frame standardised over the patch around each cell, so that a
# change of brightness or contrast between the frames moves nothing.
standardiseLocally <- function(m, half) {
  n <- (2 * half + 1)^2
  mean <- patchSums(m, half) / n
  sd <- sqrt(pmax(patchSums(m^2, half) / n - mean^2, 0))
  out <- (m - mean) / sd
  out[!is.finite(out)] <- 0
  out
}

# Levels by default: as many as keep the coarsest level at least 2 patches
# across and its search reach within a quarter of the grid, at most 3.
defaultLevels <- function(extents, radius, half) {
  side <- min(extents)
  levels <- 1L
  while (levels < 3L && side / 2^levels >= 2 * (2 * half + 1) &&
         radius * 2^levels <= side / 4) {
    levels <- levels + 1L
  }
  levels
}

# Lucas-Kanade steps at each level: two at the coarsest, where the field
# starts from the whole-cell search, one at each finer level, where it
# starts from the level above and every further step adds more of the
# frames' noise than it takes out of the coarser level's error (measured
# on smooth fields with noise and on hurricaneRain).
stepsAt <- function(level, levels) if (level < levels) 1L else 2L

# Motion of every cell of `first` into `later` over `levels` levels.
# Returns dx, dy (stored-axis cells) and the score at that motion.
pyramidMotion <- function(first, later, lags, half, score, levels) {
  firsts <- list(first)
  laters <- list(later)
  for (l in seq_len(levels - 1L)) {
    firsts[[l + 1L]] <- pyramidDown(firsts[[l]])
    laters[[l + 1L]] <- pyramidDown(laters[[l]])
  }
  # The coarsest level's scores are not needed: the final one is taken at
  # the refined motion. Below the frames' own level, the search compares
  # every second cell of each patch: the level is blurred, so they hold
  # nearly all it shows, and the search only starts the steps (measured: the
  # same errors on smooth fields and hurricaneRain at a third of the time).
  coarse <- matchFrames(firsts[[levels]], laters[[levels]], lags, half, score, scored = FALSE,
                        flat = flatPatches(firsts[[levels]], half),
                        stride = if (levels > 1L) 2L else 1L)
  n <- dim(firsts[[levels]])
  dx <- matrix(ifelse(is.na(coarse$dx), 0, coarse$dx), n[1], n[2])
  dy <- matrix(ifelse(is.na(coarse$dy), 0, coarse$dy), n[1], n[2])
  # Where the search ended at its edge, for each cell of the finest level:
  # motion longer than the search reaches piles up there, while the steps
  # that follow may take such cells anywhere.
  atEdge <- matrix(sqrt(dx^2 + dy^2) > lagRadius(lags) - 0.5, n[1], n[2])
  scale <- 2L^(levels - 1L)
  atEdge <- atEdge[(seq_len(nrow(first)) - 1L) %/% scale + 1L,
                   (seq_len(ncol(first)) - 1L) %/% scale + 1L, drop = FALSE]
  for (l in rev(seq_len(levels))) {
    a <- firsts[[l]]
    b <- laters[[l]]
    if (score == "correlation") {
      a <- standardiseLocally(a, half)
      b <- standardiseLocally(b, half)
    }
    fine <- upsampleFrame(b)
    moved <- if (l < levels) stepInBands(a, fine, dx, dy, half) else
      levelSteps(a, fine, dx, dy, half, stepsAt(l, levels), seq_len(ncol(a)), anyNA(fine))
    dx <- moved$dx
    dy <- moved$dy
  }
  rm(firsts, laters, moved)
  snapped <- snapToWhole(first, later, dx, dy, half)
  dx <- snapped$dx
  dy <- snapped$dy
  rm(snapped)
  if (score == "correlation") fine <- upsampleFrame(later)
  fit <- warpScore(first, warpFrame(fine, dx, dy), half, score)
  rm(fine)
  # As in a whole-cell search: a patch without variation, or with a missing
  # value, has no motion.
  none <- is.na(fit) | flatPatches(first, half)
  dx[none] <- NA_real_
  dy[none] <- NA_real_
  fit[none] <- NA_real_
  # Vectors in stored cell order, without copies of the matrices.
  dim(dx) <- dim(dy) <- dim(fit) <- dim(atEdge) <- NULL
  list(dx = dx, dy = dy, score = fit, atEdge = atEdge)
}

# The field (dx, dy) over the columns `cols` of a level (`first` and the
# field given for those columns, `fine` the whole level's upsampled later
# frame, `missing` whether it has missing values) after `steps`
# Lucas-Kanade steps. The field is averaged after each step: the warp of
# one cell's patch by its neighbours' motion feeds back, and an unsmoothed
# field grows a checkerboard from one step to the next (and keeps the
# scatter of the whole-cell search it started from).
levelSteps <- function(first, fine, dx, dy, half, steps, cols, missing) {
  system <- lucasKanadeSystem(first, half)
  for (i in seq_len(steps)) {
    warped <- matrix(warpCells(fine, cols, dx, dy, TRUE, missing), nrow(first))
    s <- lucasKanadeStep(system, first, warped, half)
    dx <- patchSums(dx + s$dx, half) / (2 * half + 1)^2
    dy <- patchSums(dy + s$dy, half) / (2 * half + 1)^2
  }
  list(dx = dx, dy = dy)
}

# One step below the coarsest level, where the field so far is the level
# above's (doubled and upsampled): the step's patch sums, its solution and
# the field's smoothing are taken at every second cell from the first along
# each axis, the level above's cells, and the field upsampled from them. The
# sums are over the level's own cells, so the step sees its detail, at a
# third of the work of a step at every cell; the smoothing box is half the
# patch (rounded up) of those cells. `cols` are the columns of `first` and
# the field in the whole level, starting at an odd one.
thinStep <- function(first, fine, dx, dy, half, cols, missing) {
  sums <- function(m) oddPatchSums(m, half)
  system <- lucasKanadeSystem(first, half, sums)
  warped <- warpCells(fine, cols, dx, dy, TRUE, missing)
  dim(warped) <- dim(first)
  s <- lucasKanadeStep(system, first, warped, half, sums)
  odd <- function(m) m[seq.int(1L, nrow(m), 2L), seq.int(1L, ncol(m), 2L), drop = FALSE]
  box <- thinBox(half)
  smooth <- function(m) patchSums(m, box) / (2 * box + 1)^2
  list(dx = pyramidUp(smooth(odd(dx) + s$dx), nrow(first), ncol(first)),
       dy = pyramidUp(smooth(odd(dy) + s$dy), nrow(first), ncol(first)))
}

thinBox <- function(half) (half + 1L) %/% 2L

# thinStep() over the whole level from the level above's field (cx, cy),
# taken in bands of columns with the halo its cells look across (the
# gradient a cell, the step's patch, the smoothing's box at twice the
# spacing and the upsampling), each band's field upsampled from the level
# above's: only the frames and the fields of the level above and the result
# are held whole, and the same values come with a fraction of the memory.
stepInBands <- function(first, fine, cx, cy, half) {
  missing <- anyNA(fine)
  halo <- half + 2L * thinBox(half) + 2L
  halo <- halo + halo %% 2L
  inHaloBands(nrow(first), ncol(first), halo, function(span) {
    # The level above's columns under span (which starts at an odd column)
    # and the one after, that its last column may take half of.
    above <- ((span[1] + 1L) %/% 2L):min(ncol(cx), span[length(span)] %/% 2L + 1L)
    up <- function(m) 2 * pyramidUp(m[, above, drop = FALSE], nrow(first), length(span))
    thinStep(first[, span, drop = FALSE], fine, up(cx), up(cy), half, span, missing)
  }, by = 2L)
}

# The field with every patch that matches exactly at the nearest whole-cell
# lag, up to rounding (a score of at most 1e-20 of its sum of squares),
# moved by that lag: the steps would leave it a few thousandths of a cell
# off. A patch can match so closely only where its centre cell does, so
# where none does nothing more is computed.
snapToWhole <- function(first, later, dx, dy, half) {
  wholeX <- round(dx)
  wholeY <- round(dy)
  d2 <- (shiftFrame(later, wholeX, wholeY) - first)^2
  # The largest square of the first frame, without a whole-frame copy.
  r <- suppressWarnings(range(first, na.rm = TRUE))
  bound <- 1e-20 * (2 * half + 1)^2 * if (r[1] > r[2]) 0 else max(r^2)
  if (!any(d2 <= bound, na.rm = TRUE)) return(list(dx = dx, dy = dy))
  exact <- patchSums(d2, half) <= 1e-20 * patchSums(first^2, half)
  exact <- !is.na(exact) & exact
  dx[exact] <- wholeX[exact]
  dy[exact] <- wholeY[exact]
  list(dx = dx, dy = dy)
}

# Cells whose patch in `m` has no variation. In a flat patch of more than
# one cell the centre equals the next cell along each axis (the one before,
# on the last row or column), so only where some cell does is the patches'
# range taken.
flatPatches <- function(m, half) {
  nx <- nrow(m)
  ny <- ncol(m)
  if (half > 0L && nx > 1L && ny > 1L) {
    same <- m[c(2:nx, nx - 1L), , drop = FALSE] == m & m[, c(2:ny, ny - 1L), drop = FALSE] == m
    if (!any(same, na.rm = TRUE)) return(matrix(FALSE, nx, ny))
  }
  spread <- patchRange(m, half)
  !is.na(spread) & spread == 0
}

# The motion of every cell of `first` into `later`: the whole-cell search
# alone, or over a pyramid and refined to sub-cell precision.
estimateMotion <- function(first, later, lags, half, score, refine, levels, validate) {
  found <- if (refine) pyramidMotion(first, later, lags, half, score, levels) else
    matchFrames(first, later, lags, half, score)
  if (validate != "none") {
    # Whole-cell motion is uncertain by half a cell either way: neighbours
    # one cell apart are not outliers.
    checked <- medianTest(matrix(found$dx, nrow(first)), matrix(found$dy, nrow(first)),
                          noise = if (refine) 0.1 else 0.5)
    out <- checked$rejected
    found$dx[out] <- if (validate == "replace") checked$dx[out] else NA_real_
    found$dy[out] <- if (validate == "replace") checked$dy[out] else NA_real_
    found$score[out & is.na(found$dx)] <- NA_real_
  }
  found
}

# The normalised median test (Westerweel and Scarano, 2005) over each
# cell's eight neighbours: a vector is rejected where its distance from the
# neighbours' median, over the median of the neighbours' own distances from
# it plus `noise` cells (of an estimate's own), exceeds 2 on either
# axis. Needs at least three valid neighbours. Returns the rejected cells
# and the neighbours' medians (the replacement).
medianTest <- function(dx, dy, threshold = 2, noise = 0.1) {
  around <- function(m) {
    nx <- nrow(m)
    ny <- ncol(m)
    p <- matrix(NA_real_, nx + 2L, ny + 2L)
    p[1L + seq_len(nx), 1L + seq_len(ny)] <- m
    shifts <- expand.grid(i = -1:1, j = -1:1)
    shifts <- shifts[shifts$i != 0L | shifts$j != 0L, ]
    vapply(seq_len(nrow(shifts)), function(k) {
      as.vector(p[1L + shifts$i[k] + seq_len(nx), 1L + shifts$j[k] + seq_len(ny)])
    }, numeric(nx * ny))
  }
  test <- function(m) {
    near <- around(m)
    centre <- rowMedians(near)
    spread <- rowMedians(abs(near - centre))
    list(median = centre, residual = abs(as.vector(m) - centre) / (spread + noise),
         count = rowSums(!is.na(near)))
  }
  x <- test(dx)
  y <- test(dy)
  rejected <- !is.na(dx) & x$count >= 3L &
    (x$residual > threshold | y$residual > threshold) %in% TRUE
  list(rejected = as.vector(rejected), dx = x$median, dy = y$median)
}

# The median of each row of a matrix of at most 8 columns, missing values
# left out (NA where a row has none): the rows sorted by a network of
# pairwise exchanges, the same for every row, so no R code runs per row.
rowMedians <- function(m) {
  n <- rowSums(!is.na(m))
  m[is.na(m)] <- Inf
  cols <- lapply(seq_len(ncol(m)), function(k) m[, k])
  k <- length(cols)
  for (pass in seq_len(k)) {
    for (i in seq(1L + (pass %% 2L), k - 1L, by = 2L)) {
      lo <- pmin(cols[[i]], cols[[i + 1L]])
      cols[[i + 1L]] <- pmax(cols[[i]], cols[[i + 1L]])
      cols[[i]] <- lo
    }
  }
  sorted <- do.call(cbind, cols)
  rows <- seq_len(nrow(m))
  lower <- sorted[cbind(rows, pmax(1L, (n + 1L) %/% 2L))]
  upper <- sorted[cbind(rows, pmax(1L, n %/% 2L + 1L))]
  out <- (lower + upper) / 2
  out[n == 0L] <- NA_real_
  out
}
