# Fields and the pure-R reference for velocityTrajectories() and
# trajectoryCounts().

# A velocity field as an array [x, y, layer] with the layers u and v.
arrayField <- function(u, v) {
  array(c(u, v), c(dim(u), 2L), dimnames = list(NULL, NULL, c("u", "v")))
}

# A two-layer SpatRaster (u, v) of nx x ny cells of `size` map units, with
# u[i, j] the value of cell i from the west and j from the south.
terraField <- function(u, v, size, crs, west = 0, south = 0) {
  nx <- nrow(u)
  ny <- ncol(u)
  r <- terra::rast(nrows = ny, ncols = nx, nlyrs = 2, crs = crs, names = c("u", "v"),
                   extent = terra::ext(west, west + nx * size, south, south + ny * size))
  terra::values(r) <- cbind(as.vector(u[, ny:1]), as.vector(v[, ny:1]))
  r
}

# The pure-R reference: each trajectory alone, one cell at a time, on an
# array field (cell [i, j] centred at (i, j), from i - 1/2 to i + 1/2).
# With `wrap` the first and last columns are neighbours; `poles` (south,
# north) says which of the outer borders of the first and last rows is a
# pole, crossed onto the column half-way round. Through counts are of
# distinct trajectories.
referenceTrajectories <- function(u, v, years, start, wrap = FALSE, poles = c(FALSE, FALSE)) {
  nx <- nrow(u)
  ny <- ncol(u)
  counts <- list(start = matrix(0, nx, ny), end = matrix(0, nx, ny), through = matrix(0, nx, ny))
  rows <- lapply(seq_len(nrow(start)), function(k) {
    x <- start[k, 1]
    y <- start[k, 2]
    if (wrap) x <- (x - 0.5) %% nx + 0.5
    if (x < 0.5 || x > nx + 0.5 || y < 0.5 || y > ny + 0.5) {
      return(list(x = x, y = y, years = 0, length = 0, cells = 0, end = "outside"))
    }
    i <- min(floor(x + 0.5), nx)
    j <- min(floor(y + 0.5), ny)
    if (is.na(u[i, j]) || is.na(v[i, j])) {
      return(list(x = x, y = y, years = 0, length = 0, cells = 0, end = "coast"))
    }
    counts$start[i, j] <<- counts$start[i, j] + 1
    t <- 0
    travelled <- 0
    cells <- 0
    came <- c(0, 0)
    still <- 0
    passed <- matrix(FALSE, nx, ny)
    repeat {
      a <- u[i, j]
      b <- v[i, j]
      leaveX <- if (a > 0) (i + 0.5 - x) / a else if (a < 0) (i - 0.5 - x) / a else Inf
      leaveY <- if (b > 0) (j + 0.5 - y) / b else if (b < 0) (j - 0.5 - y) / b else Inf
      leaveX <- max(leaveX, 0)
      leaveY <- max(leaveY, 0)
      dt <- min(leaveX, leaveY)
      if (dt >= years - t) {
        rest <- years - t
        travelled <- travelled + sqrt((a * rest)^2 + (b * rest)^2)
        x <- x + a * rest
        y <- y + b * rest
        t <- years
        how <- "period"
        break
      }
      nx1 <- if (a > 0) i + 0.5 else i - 0.5
      ny1 <- if (b > 0) j + 0.5 else j - 0.5
      x2 <- if (leaveX <= dt) nx1 else x + a * dt
      y2 <- if (leaveY <= dt) ny1 else y + b * dt
      travelled <- travelled + sqrt((x2 - x)^2 + (y2 - y)^2)
      x <- x2
      y <- y2
      t <- t + dt
      # Less than a billionth of a cell is no move.
      still <- if (abs(a * dt) < 1e-9 && abs(b * dt) < 1e-9) still + 1 else 0
      ni <- i + if (leaveX <= dt) sign(a) else 0
      nj <- j + if (leaveY <= dt) sign(b) else 0
      x3 <- x
      if ((nj > ny && poles[2]) || (nj < 1 && poles[1])) {
        # Over the pole: half-way round, in the same row.
        nj <- j
        x3 <- x + nx / 2
        ni <- if (nx %% 2) floor(x3 + 0.5) else i + nx / 2
        if (ni > nx) {
          ni <- ni - nx
          x3 <- x3 - nx
        }
      } else if (wrap && ni < 1) {
        ni <- nx
        x3 <- x + nx
      } else if (wrap && ni > nx) {
        ni <- 1
        x3 <- x - nx
      }
      if (ni < 1 || ni > nx || nj < 1 || nj > ny) { how <- "edge"; break }
      if (is.na(u[ni, nj]) || is.na(v[ni, nj])) { how <- "coast"; break }
      if (all(c(ni, nj) == came) || still >= 4) { how <- "sink"; break }
      if (cells > 0) passed[i, j] <- TRUE
      came <- c(i, j)
      i <- ni
      j <- nj
      x <- x3
      cells <- cells + 1
    }
    counts$end[i, j] <<- counts$end[i, j] + 1
    counts$through <<- counts$through + passed
    list(x = x, y = y, years = t, length = travelled, cells = cells, end = how)
  })
  table <- data.frame(x1 = vapply(rows, `[[`, 0, "x"), y1 = vapply(rows, `[[`, 0, "y"),
                      years = vapply(rows, `[[`, 0, "years"),
                      length = vapply(rows, `[[`, 0, "length"),
                      cells = vapply(rows, `[[`, 0, "cells"),
                      end = vapply(rows, `[[`, "", "end"))
  list(table = table, counts = counts)
}

# Small fields whose trajectories cover the ways lines are built: one
# point (empty lines), regional grids, and grids round the globe whose
# trajectories cross the seam and the poles (an odd number of columns too).
# fixtures/trajectory-lines.rds holds what veltrim 0.4.0 made of them
# (fixtures/trajectory-lines.R).
lineFields <- function() {
  set.seed(43)
  pick <- function(nx, ny, scale) {
    m <- matrix(scale * sample(c(-1, -0.5, 0, 0.5, 1, runif(3, -2, 2)), nx * ny, TRUE), nx, ny)
    m[sample(nx * ny, nx * ny %/% 10)] <- NA
    m
  }
  globe <- function(nx, ny, west, scale) {
    terraField(pick(nx, ny, scale), pick(nx, ny, scale), 360 / nx, "EPSG:4326", west = west,
               south = -90)
  }
  list(array = list(x = arrayField(pick(7, 5, 1), pick(7, 5, 1)), years = 3),
       projected = list(x = terraField(pick(9, 8, 1), pick(9, 8, 1), 1000, "EPSG:32633"),
                        years = 10),
       lonlat = list(x = terraField(pick(8, 6, 40), pick(8, 6, 40), 0.5, "EPSG:4326", west = 5,
                                    south = 40), years = 10),
       globe = list(x = globe(18, 9, 0, 2000), years = 10),
       globeWest = list(x = globe(12, 6, -180, 3000), years = 10),
       globeOdd = list(x = globe(9, 5, 0, 4000), years = 10))
}
