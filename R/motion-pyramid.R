# Coarse-to-fine motion: block matching on the coarsest level of an image
# pyramid, then at each finer level the later frame warped by the field so
# far and a residual step, so that motion reaches radius * 2^(levels - 1)
# cells while each search stays small. Everything here works on whole
# frames ([x, y] matrices in stored order), never cell by cell; every sum
# over a neighbourhood is a fixed sequence of shifted whole-frame additions,
# so a cell's result depends only on the cells around it and a tile's window
# gives the same values as the whole grid wherever its halo reaches.

# Frames a level coarser: a [1 4 6 4 1] / 16 binomial blur along each axis
# (missing values weighted out, edges repeated), then every second cell from
# the first.
pyramidDown <- function(f) {
  kernel <- c(1, 4, 6, 4, 1)
  blur <- function(m) alongAxis(alongAxis(m, kernel, 1L), kernel, 2L)
  present <- !is.na(f)
  value <- f
  value[!present] <- 0
  weight <- blur(present + 0)
  out <- blur(value) / weight
  out[weight == 0] <- NA_real_
  out[seq(1L, nrow(f), by = 2L), seq(1L, ncol(f), by = 2L), drop = FALSE]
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

# Values of matrix m at cells (ix, iy) moved by (dx, dy), by Keys' cubic
# convolution (a = -1/2) along each axis, positions beyond the edge moved
# onto it. Bilinear values are biased towards the mean between cells, by up
# to 0.03 cells of motion on smooth fields; cubic ones by a tenth of that.
# The fraction of a cell comes from the move alone, so that it does not
# depend on where a window starts. A missing value among the 16 with a
# weight other than 0 makes the value missing.
bicubicAt <- function(m, ix, iy, dx, dy) {
  nx <- nrow(m)
  ny <- ncol(m)
  onGrid <- function(i, d, n) {
    whole <- floor(d)
    at <- i + whole
    t <- d - whole
    below <- at < 1
    beyond <- at >= n
    at[below] <- 1
    at[beyond] <- n
    t[below | beyond] <- 0
    list(at = at, t = t)
  }
  px <- onGrid(ix, dx, nx)
  py <- onGrid(iy, dy, ny)
  keys <- function(t) {
    list(((-0.5 * t + 1) * t - 0.5) * t, (1.5 * t - 2.5) * t * t + 1,
         ((-1.5 * t + 2) * t + 0.5) * t, (0.5 * t - 0.5) * t * t)
  }
  wx <- keys(px$t)
  wy <- keys(py$t)
  # Padded by edge cells, one before and two after on each axis, every tap
  # of every cell lies inside, and the 16 taps are one index plus a
  # constant each.
  padded <- m[c(1L, seq_len(nx), nx, nx), c(1L, seq_len(ny), ny, ny), drop = FALSE]
  width <- nx + 3L
  base <- px$at + width * (py$at - 1)
  missing <- anyNA(padded)
  values <- padded
  if (missing) values[is.na(values)] <- 0
  out <- 0
  bad <- FALSE
  for (j in 1:4) {
    row <- 0
    for (i in 1:4) {
      at <- base + ((i - 1L) + width * (j - 1L))
      row <- row + wx[[i]] * values[at]
      # A missing value weighs only where its weight is not exactly 0, as
      # three of the four are at whole-cell positions.
      if (missing) bad <- bad | (is.na(padded[at]) & wx[[i]] != 0 & wy[[j]] != 0)
    }
    out <- out + wy[[j]] * row
  }
  if (missing) out[bad] <- NA_real_
  out
}

# The later frame seen from each cell moved by the field (dx, dy):
# warped[i, j] = later at (i + dx, j + dy), edge cells repeated.
warpFrame <- function(later, dx, dy) {
  nx <- nrow(later)
  ny <- ncol(later)
  matrix(bicubicAt(later, rep(seq_len(nx), ny), rep(seq_len(ny), each = nx), dx, dy), nx, ny)
}

# The later frame seen from each cell moved by whole cells, as warpFrame()
# would give it for whole-cell moves, without the taps that weigh nothing.
shiftFrame <- function(later, dx, dy) {
  nx <- nrow(later)
  ny <- ncol(later)
  x <- pmin(pmax(rep(seq_len(nx), ny) + as.vector(dx), 1), nx)
  y <- pmin(pmax(rep(seq_len(ny), each = nx) + as.vector(dy), 1), ny)
  matrix(later[x + nx * (y - 1)], nx, ny)
}

# Sums over the (2 half + 1)^2 patch around each cell, edge cells repeated.
patchSums <- function(m, half) {
  if (half == 0L) return(m)
  ones <- rep(1, 2L * half + 1L)
  alongAxis(alongAxis(m, ones, 1L), ones, 2L)
}

# Weighted sums sum_k w[k] m[i + k - h - 1] along one axis (h = (length(w) -
# 1) / 2), edge cells repeated. The matrix is padded by h edge cells along
# the axis, and the terms are slices of it as one vector: along the first
# axis a slice shifted by k cells stays within each (padded) column for the
# cells kept, along the second it is a shift by k columns. Every cell's sum
# adds the same values in the same order wherever the matrix starts, and no
# strided copy is made but the padding. With equal weights, `combine` may
# take the place of the sum (pmax, pmin).
alongAxis <- function(m, w, axis, combine = `+`) {
  h <- (length(w) - 1L) %/% 2L
  nx <- nrow(m)
  ny <- ncol(m)
  unit <- all(w == 1)
  if (axis == 1L) {
    p <- m[c(rep(1L, h), seq_len(nx), rep(nx, h)), , drop = FALSE]
    step <- 1L
    length <- (nx + 2L * h) * ny - 2L * h
  } else {
    p <- m[, c(rep(1L, h), seq_len(ny), rep(ny, h)), drop = FALSE]
    step <- nx
    length <- nx * ny
  }
  slice <- function(v, k) v[(k * step + 1L):(k * step + length)]
  if (unit) {
    # Sums of 1, 2, 4, ... consecutive cells, each from the one before and
    # itself shifted, then the widths that make up 2h + 1 added in turn:
    # about log2(2h + 1) slices instead of 2h.
    width <- 2L * h + 1L
    span <- 1L
    run <- p
    s <- NULL
    done <- 0L
    repeat {
      if (bitwAnd(width, span) != 0L) {
        s <- if (is.null(s)) slice(run, 0L) else combine(s, slice(run, done))
        done <- done + span
      }
      if (2L * span > width) break
      extent <- length(run) - span * step
      run <- combine(run[seq_len(extent)], run[(span * step + 1L):(span * step + extent)])
      span <- 2L * span
    }
  } else {
    s <- w[1] * slice(p, 0L)
    for (k in seq_len(2L * h)) s <- s + w[k + 1L] * slice(p, k)
  }
  if (axis == 1L) {
    matrix(c(s, rep(0, 2L * h)), nx + 2L * h, ny)[seq_len(nx), , drop = FALSE]
  } else {
    matrix(s, nx, ny)
  }
}

# Largest minus least value over each cell's patch (edge cells repeated):
# 0 for a patch without variation, NA for one with a missing value.
patchRange <- function(m, half) {
  ones <- rep(1, 2L * half + 1L)
  spread <- function(f) alongAxis(alongAxis(m, ones, 1L, f), ones, 2L, f)
  spread(pmax) - spread(pmin)
}

# Central differences along each axis (one-sided at the edges).
frameGradient <- function(m) {
  along <- function(n) {
    lo <- pmax(seq_len(n) - 1L, 1L)
    hi <- pmin(seq_len(n) + 1L, n)
    list(lo = lo, hi = hi, span = pmax(hi - lo, 1L))
  }
  x <- along(nrow(m))
  y <- along(ncol(m))
  list(x = (m[x$hi, , drop = FALSE] - m[x$lo, , drop = FALSE]) / x$span,
       y = (m[, y$hi, drop = FALSE] - m[, y$lo, drop = FALSE]) / rep(y$span, each = nrow(m)))
}

# The patch sums of the first frame's gradient products, which the
# Lucas-Kanade steps of a level share: the steps are Gauss-Newton steps on
# the first frame's patch, whose gradients do not move.
lucasKanadeSystem <- function(first, half) {
  g <- frameGradient(first)
  ix <- g$x
  iy <- g$y
  ix[is.na(ix)] <- 0
  iy[is.na(iy)] <- 0
  sxx <- patchSums(ix * ix, half)
  syy <- patchSums(iy * iy, half)
  sxy <- patchSums(ix * iy, half)
  det <- sxx * syy - sxy^2
  # Patches whose gradients span fewer than two directions take no step.
  solvable <- (sxx + syy) > 0 & det > 1e-9 * (sxx + syy)^2
  list(ix = ix, iy = iy, sxx = sxx, syy = syy, sxy = sxy, det = ifelse(solvable, det, Inf))
}

# One Lucas-Kanade step on every cell at once: the displacement (over the
# current field) that best aligns the warped later frame with the first
# over each patch, to first order. Missing values weigh nothing.
lucasKanadeStep <- function(system, first, warped, half) {
  it <- warped - first
  it[is.na(it)] <- 0
  sxt <- patchSums(system$ix * it, half)
  syt <- patchSums(system$iy * it, half)
  dx <- -(system$syy * sxt - system$sxy * syt) / system$det
  dy <- -(system$sxx * syt - system$sxy * sxt) / system$det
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

# Levels by default: as many as keep the coarsest level at least 4 patches
# across and its search reach within a quarter of the grid, at most 3.
defaultLevels <- function(extents, radius, half) {
  side <- min(extents)
  levels <- 1L
  while (levels < 3L && side / 2^levels >= 4 * (2 * half + 1) &&
         radius * 2^levels <= side / 4) {
    levels <- levels + 1L
  }
  levels
}

# Motion of every cell of `first` into `later` over `levels` levels.
# Returns dx, dy (stored-axis cells) and the score at that motion.
pyramidMotion <- function(first, later, lags, half, score, levels, iterations = 2L) {
  firsts <- list(first)
  laters <- list(later)
  for (l in seq_len(levels - 1L)) {
    firsts[[l + 1L]] <- pyramidDown(firsts[[l]])
    laters[[l + 1L]] <- pyramidDown(laters[[l]])
  }
  coarse <- matchFrames(firsts[[levels]], laters[[levels]], lags, half, score)
  n <- dim(firsts[[levels]])
  dx <- matrix(ifelse(is.na(coarse$dx), 0, coarse$dx), n[1], n[2])
  dy <- matrix(ifelse(is.na(coarse$dy), 0, coarse$dy), n[1], n[2])
  for (l in rev(seq_len(levels))) {
    a <- firsts[[l]]
    b <- laters[[l]]
    if (l < levels) {
      dx <- 2 * pyramidUp(dx, nrow(a), ncol(a))
      dy <- 2 * pyramidUp(dy, nrow(a), ncol(a))
    }
    if (score == "correlation") {
      a <- standardiseLocally(a, half)
      b <- standardiseLocally(b, half)
    }
    system <- lucasKanadeSystem(a, half)
    for (i in seq_len(iterations)) {
      # The field is averaged over each patch after each step: the warp of
      # one cell's patch by its neighbours' motion feeds back, and an
      # unsmoothed field grows a checkerboard from one step to the next
      # (and keeps the scatter of the whole-cell search it started from).
      s <- lucasKanadeStep(system, a, warpFrame(b, dx, dy), half)
      dx <- patchSums(dx + s$dx, half) / (2 * half + 1)^2
      dy <- patchSums(dy + s$dy, half) / (2 * half + 1)^2
    }
  }
  # A patch that matches exactly at the nearest whole-cell lag, up to
  # rounding (a score of at most 1e-20 of its sum of squares), moved by that
  # lag: the steps would leave it a few thousandths of a cell off.
  whole <- warpScore(first, shiftFrame(later, round(dx), round(dy)), half, "sqdiff")
  exact <- !is.na(whole) & whole <= 1e-20 * patchSums(first^2, half)
  dx[exact] <- round(dx[exact])
  dy[exact] <- round(dy[exact])
  fit <- warpScore(first, warpFrame(later, dx, dy), half, score)
  # As in a whole-cell search: a patch without variation, or with a missing
  # value, has no motion.
  spread <- patchRange(first, half)
  none <- is.na(spread) | spread == 0 | is.na(fit)
  dx[none] <- NA_real_
  dy[none] <- NA_real_
  fit[none] <- NA_real_
  list(dx = as.vector(dx), dy = as.vector(dy), score = as.vector(fit))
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
