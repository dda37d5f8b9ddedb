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
# the first frame's patch, whose gradients do not move. Each patch's fit
# also takes an offset and a gain of the first frame's values (the warped
# later frame ~ first + gradient . step + offset + gain * first), so that a
# change of brightness or contrast between the frames moves nothing; the
# gradients are projected off those two, which is what the sums below hold.
lucasKanadeSystem <- function(first, half, sums = function(m) patchSums(m, half, edge = FALSE)) {
  g <- frameGradient(first)
  ix <- g$x
  iy <- g$y
  rm(g)
  if (anyNA(ix)) ix[is.na(ix)] <- 0
  if (anyNA(iy)) iy[is.na(iy)] <- 0
  a <- first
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
  mx <- sums(ix) / n
  my <- sums(iy) / n
  saa <- sums(a * a) - n * ma^2
  sax <- sums(a * ix) - n * ma * mx
  say <- sums(a * iy) - n * ma * my
  # Gain: what the centred first frame explains, where it varies at all
  # (a patch without variation has no motion either way).
  inv <- 1 / saa
  inv[!(saa > 1e-12 * (sums(a * a) + 1e-300))] <- 0
  gx <- sax * inv
  gy <- say * inv
  sxx <- sums(ix * ix) - n * mx^2 - sax * gx
  syy <- sums(iy * iy) - n * my^2 - say * gy
  sxy <- sums(ix * iy) - n * mx * my - sax * gy
  rm(sax, say)
  det <- sxx * syy - sxy^2
  # Patches whose gradients span fewer than two directions take no step.
  trace <- sxx + syy
  det[!(trace > 0 & det > 1e-9 * trace^2)] <- Inf
  # The inverse of [sxx sxy; sxy syy], which is all the steps need, and
  # what takes the offset and gain out of the residual's sums.
  list(ix = ix, iy = iy, a = a, xx = syy / det, xy = -sxy / det, yy = sxx / det,
       n = n, ma = ma, cx = mx - gx * ma, cy = my - gy * ma, gx = gx, gy = gy,
       inv = inv, saa = saa)
}

# One Lucas-Kanade step on every cell at once: the displacement (over the
# current field) that best aligns the warped later frame with the first
# over each patch, to first order, offset and gain taken out. Missing
# values weigh nothing. `sums` gives the patch sums where the system has
# them. With `residual`, also what of each patch's differences the step
# leaves unexplained, as a share of the first frame's variation there.
lucasKanadeStep <- function(system, first, warped, half,
                            sums = function(m) patchSums(m, half, edge = FALSE),
                            residual = FALSE) {
  it <- warped - first
  if (anyNA(it)) it[is.na(it)] <- 0
  st <- sums(it)
  sat <- sums(system$a * it)
  bx <- sums(system$ix * it) - system$cx * st - system$gx * sat
  by <- sums(system$iy * it) - system$cy * st - system$gy * sat
  dx <- -(system$xx * bx + system$xy * by)
  dy <- -(system$xy * bx + system$yy * by)
  out <- list(dx = pmax(pmin(dx, 1), -1), dy = pmax(pmin(dy, 1), -1))
  if (residual) {
    centred <- sat - system$ma * st
    left <- sums(it * it) - st^2 / system$n - centred^2 * system$inv + bx * dx + by * dy
    out$residual <- pmax(left, 0) / system$saa
  }
  out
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
