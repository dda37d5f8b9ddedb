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
