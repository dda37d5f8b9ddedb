# The averages of the field after each step below the coarsest level, on
# the cells the step was solved at.

# The field (dx, dy) averaged over the box of `box` cells around each
# cell, each cell weighted by 1 / (residual + motionFitFloor)^2, its
# patch's residual after the step as a share of the patch's variation.
# Where two motions meet, the patches across the meeting fit neither and
# weigh little against those on either side, so that vectors keep to
# their side. The floor keeps patches that fit almost exactly from taking
# all the weight (measured: 0.01 keeps the noise cases' errors). The
# weights follow the texture, so that their centre lies off the cell:
# where motion is not a translation (rotation, divergence, shear) the
# average is the motion there, not at the cell. Each average is moved
# back to the cell along the field's slope (see centredAverage()).
# The same average is also taken over the box of `wide` cells, and
# blended in where the two agree: where they differ by d cells, the wider
# one weighs widerAgreement^2 / (widerAgreement^2 + d^2). On a smooth
# field the wider average takes out more of the frames' noise; where
# motion changes within it (a motion edge, a vortex of rain) the two
# differ and the narrow one holds. With `centre`, at the finest level:
# below it the next level's step takes out what is left, and the slope,
# taken over a coarser level's cells, would carry motion across the
# fronts of large motion (measured: a still half beside one moving 22
# cells had 11 % of its cells off by a cell, against 4 %). Measured on
# stars' Landsat image warped by a vortex (5 cells) and a divergent field
# (4 cells): 0.061 and 0.055 cells of error, against 0.124 and 0.110 with
# averages left off centre; noise of 10, 20 and 50 % of the field's sd
# 0.021, 0.040 and 0.071 cells (0.019, 0.037 and 0.069 before); the
# hurricaneRain nowcast 0.299 (0.316).
smoothField <- function(dx, dy, residual, box, wide, centre = TRUE) {
  w <- fitWeights(residual)
  wx <- w * dx
  wy <- w * dy
  rm(dx, dy, residual)
  near <- weightedAverage(w, wx, wy, box, centre)
  far <- weightedAverage(w, wx, wy, wide, centre)
  rm(w, wx, wy)
  if (centre) {
    # The slope of the narrow average serves both: the wider one's own
    # would reach further and blur motion edges into it.
    step <- 2L * box
    sx <- limitedSlope(near$x, step)
    sy <- limitedSlope(near$y, step)
    near <- centredAverage(near, sx, sy)
    far <- centredAverage(far, sx, sy)
    rm(sx, sy)
  }
  vx <- far$x - near$x
  vy <- far$y - near$y
  blend <- widerAgreement^2 / (widerAgreement^2 + vx^2 + vy^2)
  list(dx = near$x + blend * vx, dy = near$y + blend * vy)
}

widerAgreement <- 0.2

motionFitFloor <- 0.01

# The narrow box of smoothField() for patches of 2 half + 1 cells: a
# quarter of the patch of the cells it is taken at, which are every second
# cell (measured: boxes of 2 against 3 for patches of 11 took the
# hurricaneRain nowcast from 0.311 to 0.299, the noise cases within 0.001
# cells).
narrowBox <- function(half) max(1L, half %/% 2L)

# The weights of smoothField().
fitWeights <- function(residual) {
  w <- 1 / (residual + motionFitFloor)^2
  # Patches without variation have no residual to go by: next to no
  # weight, but the plain box where nothing else is in reach.
  w[!is.finite(w)] <- 0
  w + 1e-12
}

# The weighted averages of the field over the box of `box` cells around
# each cell (wx, wy the field times the weights w), with the offset of the
# weights' centre from the cell along each axis (ox, oy, in cells) where
# the average is to be centred.
weightedAverage <- function(w, wx, wy, box, centre) {
  if (!centre) {
    total <- patchSums(w, box)
    return(list(x = patchSums(wx, box) / total, y = patchSums(wy, box) / total))
  }
  weights <- patchMoments(w, box)
  list(x = patchSums(wx, box) / weights$sum, y = patchSums(wy, box) / weights$sum,
       ox = weights$x / weights$sum, oy = weights$y / weights$sum)
}

# An average of weightedAverage() moved from its weights' centre to the
# cell along the slopes (sx, sy) of the field's two components: exact for
# a field that is linear over the box, whatever the weights.
centredAverage <- function(average, sx, sy) {
  list(x = average$x - sx$x * average$ox - sx$y * average$oy,
       y = average$y - sy$x * average$ox - sy$y * average$oy)
}

# The slope of `u` along each axis, per cell: the differences over `step`
# cells forward and back, the smaller where they agree in sign and 0 where
# they do not (the minmod limiter). Across a motion edge one of them spans
# the edge, and the other holds; the edge of the grid, where the one
# beyond it is 0, takes no slope.
limitedSlope <- function(u, step) {
  nx <- nrow(u)
  ny <- ncol(u)
  # The one of the two nearer 0 where they agree in sign, else 0.
  limit <- function(ahead, behind) {
    (pmax(pmin(ahead, behind), 0) + pmin(pmax(ahead, behind), 0)) / step
  }
  list(x = limit(u[pmin(seq_len(nx) + step, nx), , drop = FALSE] - u,
                 u - u[pmax(seq_len(nx) - step, 1L), , drop = FALSE]),
       y = limit(u[, pmin(seq_len(ny) + step, ny), drop = FALSE] - u,
                 u - u[, pmax(seq_len(ny) - step, 1L), drop = FALSE]))
}
