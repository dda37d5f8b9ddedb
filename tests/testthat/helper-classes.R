# A pure-R reference of the classes of trajectoryClasses() on an array
# field (cell [i, j] centred at (i, j)): the counts from the public
# trajectoryCounts() and velocityTrajectories() of all seeds at once, the
# rules one cell at a time.

# The k x k seeds of every cell with a velocity, as cell numbers.
referenceSeeds <- function(u, k) {
  cells <- which(!is.na(u), arr.ind = TRUE)
  # Cell i spans i - 1/2 to i + 1/2; written as trajectoryClasses() writes
  # them, so that a path through a corner is the same to the bit.
  offset <- (seq_len(k) - 0.5) / k
  seeds <- NULL
  for (r in seq_len(nrow(cells))) {
    for (b in offset) {
      for (a in offset) seeds <- rbind(seeds, 0.5 + c(cells[r, 1] - 1 + a, cells[r, 2] - 1 + b))
    }
  }
  seeds
}

# The angle between two directions, in degrees from 0 to 180.
angleBetween <- function(x1, y1, x2, y2) {
  d <- (atan2(y1, x1) - atan2(y2, x2)) * 180 / pi
  abs((d + 180) %% 360 - 180)
}

referenceClasses <- function(u, v, years, k = 4, nonMoving = 20, slowMoving = 100,
                             sinkEnd = 0.45, sinkStart = 0.15, corridor = 0.7) {
  nx <- nrow(u)
  ny <- ncol(u)
  u[is.na(v)] <- NA
  v[is.na(u)] <- NA
  field <- array(c(u, v), c(nx, ny, 2), dimnames = list(NULL, NULL, c("u", "v")))
  seeds <- referenceSeeds(u, k)
  counts <- trajectoryCounts(field, years, start = seeds)
  paths <- as.data.frame(velocityTrajectories(field, years, start = seeds))
  stay <- matrix(0, nx, ny)
  for (p in which(paths$cells == 0)) {
    i <- round(paths$x0[p])
    j <- round(paths$y0[p])
    stay[i, j] <- stay[i, j] + 1
  }
  has <- function(i, j) i >= 1 && i <= nx && j >= 1 && j <= ny && !is.na(u[i, j])
  class <- matrix(NA_integer_, nx, ny)
  touched <- counts[, , "start"] + counts[, , "end"] + counts[, , "through"] - stay
  for (i in seq_len(nx)) {
    for (j in seq_len(ny)) {
      if (is.na(u[i, j])) next
      speed <- sqrt(u[i, j]^2 + v[i, j]^2)
      inward <- TRUE
      edge <- FALSE
      blocked <- speed > 0
      for (di in -1:1) {
        for (dj in -1:1) {
          if (di == 0 && dj == 0) next
          if (!has(i + di, j + dj)) {
            inward <- FALSE
            edge <- TRUE
          } else {
            a <- u[i + di, j + dj]
            b <- v[i + di, j + dj]
            if (a == 0 && b == 0 || angleBetween(a, b, -di, -dj) > 45 + 1e-6) inward <- FALSE
            if (speed > 0 && angleBetween(u[i, j], v[i, j], di, dj) < 90 - 1e-6) blocked <- FALSE
          }
        }
      }
      n <- max(touched[i, j], 1)
      st <- counts[i, j, "start"]
      en <- counts[i, j, "end"]
      class[i, j] <- if (speed * years < nonMoving) 1L
        else if (speed * years < slowMoving) 2L
        else if (inward) 3L
        else if (edge && blocked) 4L
        else if (en == 0) 5L
        else if (en / n > sinkEnd && st / n < sinkStart) 6L
        else if (counts[i, j, "through"] / n > corridor) 7L
        else if (en < st) 8L
        else 9L
    }
  }
  list(class = class, touched = touched, counts = counts)
}

# The classes of an array result as a matrix of their names.
className <- function(result) {
  matrix(attr(result, "levels")[result[, , "class"]], dim(result)[1], dim(result)[2])
}

# A velocity field as an array from u and v.
uvField <- function(u, v) array(c(u, v), c(dim(u), 2L), dimnames = list(NULL, NULL, c("u", "v")))

# An array series of two frames, ten years apart, from a mean climate z
# (matrix [x, y]) and a trend per year.
twoFrames <- function(z, trend) array(c(z - 5 * trend, z + 5 * trend), c(dim(z), 2L))
