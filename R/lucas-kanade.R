# The sub-cell steps of the motion search: gradients, the Lucas-Kanade
# system over each patch, and the score of a warped match.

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
# the first frame's patch, whose gradients do not move. With `brightness`,
# each patch's fit also takes an offset and a gain of the first frame's
# values (the warped later frame ~ first + gradient . step + offset + gain
# * first), so that a change of brightness or contrast between the frames
# moves nothing; the gradients are projected off those two, which is what
# the sums below hold.
lucasKanadeSystem <- function(first, half, sums = function(m) patchSums(m, half, edge = FALSE),
                              gone = NULL, brightness = FALSE, offset = NULL) {
  g <- frameGradient(first)
  ix <- g$x
  iy <- g$y
  rm(g)
  if (anyNA(ix)) ix[is.na(ix)] <- 0
  if (anyNA(iy)) iy[is.na(iy)] <- 0
  a <- first
  # Cells left out (see lucasKanadeStep()).
  if (!is.null(gone)) {
    ix[gone] <- 0
    iy[gone] <- 0
    a[gone] <- NA_real_
  }
  present <- !is.na(a)
  # Cells in each patch: without missing values, the product of those
  # along each axis.
  n <- if (all(present)) {
    outer(as.vector(sums(matrix(1, nrow(a), 1L))), as.vector(sums(matrix(1, 1L, ncol(a)))))
  } else {
    a[!present] <- 0
    sums(present + 0)
  }
  n[n == 0] <- 1
  rm(present)
  # Offset: sums about each patch's means.
  ma <- sums(a) / n
  saa <- sums(a * a) - n * ma^2
  if (brightness) {
    mx <- sums(ix) / n
    my <- sums(iy) / n
    sax <- sums(a * ix) - n * ma * mx
    say <- sums(a * iy) - n * ma * my
    # Gain: what the centred first frame explains, where it varies at all
    # (a patch without variation has no motion either way).
    inv <- 1 / saa
    inv[!(saa > 1e-12 * (sums(a * a) + 1e-300))] <- 0
    gx <- sax * inv
    gy <- say * inv
  } else {
    mx <- my <- gx <- gy <- sax <- say <- inv <- 0
    # Offset alone, at the cells marked in `offset` (1, else 0).
    if (!is.null(offset)) {
      mx <- offset * sums(ix) / n
      my <- offset * sums(iy) / n
    }
  }
  sxx <- sums(ix * ix)
  syy <- sums(iy * iy)
  sxy <- sums(ix * iy)
  # Without the fit, the terms taken off are zeros.
  if (brightness || !is.null(offset)) {
    sxx <- sxx - n * mx^2 - sax * gx
    syy <- syy - n * my^2 - say * gy
    sxy <- sxy - n * mx * my - sax * gy
  }
  rm(sax, say)
  det <- sxx * syy - sxy^2
  # Patches whose gradients span fewer than two directions take no step.
  trace <- sxx + syy
  det[!(trace > 0 & det > 1e-9 * trace^2)] <- Inf
  # The inverse of [sxx sxy; sxy syy], which is all the steps need, and
  # what takes the offset and gain out of the residual's sums.
  list(ix = ix, iy = iy, a = a, xx = syy / det, xy = -sxy / det, yy = sxx / det,
       n = n, ma = ma, cx = mx - gx * ma, cy = my - gy * ma, gx = gx, gy = gy,
       inv = inv, saa = saa, brightness = brightness, offset = if (!brightness) offset)
}

# One Lucas-Kanade step on every cell at once: the displacement (over the
# current field) that best aligns the warped later frame with the first
# over each patch, to first order (offset and gain taken out with the
# system's `brightness`). Missing
# values weigh nothing. `sums` gives the patch sums where the system has
# them. With `residual`, also what of each patch's differences the step
# leaves unexplained, as a share of the first frame's variation there.
# `gaps` says whether the frames have missing values: the system is then
# taken over the cells the step sees, as the difference at a cell missing
# in the warped frame weighs nothing, and the gradients it would have
# balanced must not either, or the step falls short near gaps.
lucasKanadeStep <- function(system, first, warped, half,
                            sums = function(m) patchSums(m, half, edge = FALSE),
                            residual = FALSE, gaps = FALSE) {
  it <- warped - first
  if (anyNA(it)) {
    gone <- is.na(it)
    it[gone] <- 0
    if (gaps) system <- lucasKanadeSystem(first, half, sums, gone, system$brightness,
                                          system$offset)
  }
  bx <- sums(system$ix * it)
  by <- sums(system$iy * it)
  if (system$brightness) {
    st <- sums(it)
    sat <- sums(system$a * it)
    bx <- bx - system$cx * st - system$gx * sat
    by <- by - system$cy * st - system$gy * sat
  } else if (!is.null(system$offset)) {
    st <- sums(it)
    bx <- bx - system$cx * st
    by <- by - system$cy * st
  }
  dx <- -(system$xx * bx + system$xy * by)
  dy <- -(system$xy * bx + system$yy * by)
  out <- list(dx = pmax(pmin(dx, 1), -1), dy = pmax(pmin(dy, 1), -1))
  if (residual) {
    left <- sums(it * it) + bx * dx + by * dy
    if (system$brightness) left <- left - st^2 / system$n - (sat - system$ma * st)^2 * system$inv
    if (!is.null(system$offset)) left <- left - system$offset * st^2 / system$n
    out$residual <- pmax(left, 0) / system$saa
  }
  out
}

# The score of the match of each cell's patch in `first` with the same
# patch in the warped later frame, over the cells present in both: the sum
# of squared differences, scaled to the whole patch (times its cells over
# the pairs), or the Pearson correlation of the pairs; NA without pairs.
# Complete patches score as they would without the scaling, to the bit.
warpScore <- function(first, warped, half, score) {
  n <- (2 * half + 1)^2
  if (!anyNA(first) && !anyNA(warped)) {
    pairs <- n
  } else {
    both <- !is.na(first) & !is.na(warped)
    first[!both] <- 0
    warped[!both] <- 0
    pairs <- patchSums(both + 0, half)
  }
  if (score == "sqdiff") {
    s <- patchSums((warped - first)^2, half)
    partial <- which(pairs < n)
    s[partial] <- s[partial] * n / pairs[partial]
    s[pairs == 0] <- NA_real_
    return(s)
  }
  sa <- patchSums(first, half)
  sb <- patchSums(warped, half)
  cov <- patchSums(first * warped, half) - sa * sb / pairs
  va <- patchSums(first^2, half) - sa^2 / pairs
  vb <- patchSums(warped^2, half) - sb^2 / pairs
  # Rounding leaves the variance of a flat patch a hair below zero at times.
  r <- cov / sqrt(pmax(va * vb, 0))
  r[!is.finite(r)] <- NA_real_
  r
}

# Each frame standardised over the patch around each cell, so that a
# change of brightness or contrast between the frames moves nothing. Over
# the patch's present cells: a missing value stays missing (the steps
# weigh it out), rather than making its patch's cells look flat.
standardiseLocally <- function(m, half) {
  present <- !is.na(m)
  n <- (2 * half + 1)^2
  v <- m
  if (!all(present)) {
    n <- patchSums(present + 0, half)
    v[!present] <- 0
  }
  mean <- patchSums(v, half) / n
  sd <- sqrt(pmax(patchSums(v^2, half) / n - mean^2, 0))
  out <- (m - mean) / sd
  out[present & !is.finite(out)] <- 0
  out
}

# Cells whose patch in `m` has no variation among its present cells. In a
# flat patch of more than one cell without missing values the centre equals
# the next cell along each axis (the one before, on the last row or
# column), so only where some cell does is the patches' range taken.
flatPatches <- function(m, half) {
  nx <- nrow(m)
  ny <- ncol(m)
  if (anyNA(m)) {
    high <- m
    high[is.na(m)] <- -Inf
    m[is.na(m)] <- Inf
    spread <- patchReduce(high, half, pmax) - patchReduce(m, half, pmin)
    return(spread == 0)
  }
  if (half > 0L && nx > 1L && ny > 1L) {
    same <- m[c(2:nx, nx - 1L), , drop = FALSE] == m & m[, c(2:ny, ny - 1L), drop = FALSE] == m
    if (!any(same)) return(matrix(FALSE, nx, ny))
  }
  patchRange(m, half) == 0
}

# Cells without a patch to match: missing themselves, or with less than
# half of their patch (edge cells repeated) present. A missing cell is no
# data, whatever surrounds it; a patch of fewer cells than half follows the
# gaps' edges more than the field.
sparsePatches <- function(m, half) {
  if (!anyNA(m)) return(matrix(FALSE, nrow(m), ncol(m)))
  present <- !is.na(m)
  !present | 2 * patchSums(present + 0, half) < (2 * half + 1)^2
}
