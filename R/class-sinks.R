# The two kinds of sink that trajectoryClasses() tells from the directions
# of the velocities around a cell, not from trajectories.

# The eight neighbours, as steps along the stored axes.
neighbourSteps <- list(c(-1, -1), c(0, -1), c(1, -1), c(-1, 0), c(1, 0), c(-1, 1), c(0, 1), c(1, 1))

# The cell di, dj stored cells from each cell, in stored order; NA beyond
# the grid. The first and last columns of a grid round the globe are
# neighbours.
neighbourCells <- function(field, di, dj) {
  nx <- field$nx
  ny <- field$ny
  i <- rep.int(seq_len(nx), ny) + di
  j <- rep(seq_len(ny), each = nx) + dj
  if (roundTheGlobe(field$grid)) i <- (i - 1) %% nx + 1
  cell <- i + nx * (j - 1)
  cell[i < 1 | i > nx | j < 1 | j > ny] <- NA
  cell
}

# The cosine of the angle between vectors a and b (in the grid's unit of
# distances along the stored axes); NaN where either is zero. The rules
# compare it with a margin of 1e-9, so that rounding decides no tie.
angleCosine <- function(ax, ay, bx, by) {
  (ax * bx + ay * by) / (sqrt(ax^2 + ay^2) * sqrt(bx^2 + by^2))
}

# Cells whose eight neighbours all have a velocity that points at them,
# within 45 degrees of the direction from the neighbour to the cell.
internalSinks <- function(field) {
  side <- cellSides(field$grid, field$grid$y)
  sx <- rep(side$x, each = field$nx)
  sink <- !is.na(field$cu)
  for (s in neighbourSteps) {
    at <- neighbourCells(field, s[1], s[2])
    sink <- sink & !is.na(at) & !is.na(field$cu[at]) &
      angleCosine(field$cu[at] * sx[at], field$cv[at] * side$y, -s[1] * sx[at],
                  -s[2] * side$y) >= sqrt(0.5) - 1e-9
    sink[is.na(sink)] <- FALSE
  }
  sink
}

# Cells on a coast or at the edge of the data (a neighbour without a
# velocity or beyond the grid) whose neighbours ahead of their velocity,
# less than 90 degrees from its direction, are all such.
boundarySinks <- function(field) {
  side <- cellSides(field$grid, field$grid$y)
  sx <- rep(side$x, each = field$nx)
  u <- field$cu * sx
  v <- field$cv * side$y
  atEdge <- rep(FALSE, length(u))
  blocked <- !is.na(u) & (u != 0 | v != 0)
  for (s in neighbourSteps) {
    at <- neighbourCells(field, s[1], s[2])
    none <- is.na(at) | is.na(field$cu[at])
    atEdge <- atEdge | none
    ahead <- angleCosine(u, v, s[1] * sx, s[2] * side$y) > 1e-9
    blocked <- blocked & (none | !ahead)
    blocked[is.na(blocked)] <- FALSE
  }
  blocked & atEdge
}
