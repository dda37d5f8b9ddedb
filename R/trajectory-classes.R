#' Classes of cells from climate-velocity trajectories
#'
#' Classifies each cell of a velocity field by how its climate moves, after
#' the hierarchical scheme of Burrows et al. (2014): a cell takes the first
#' of these classes whose rule it meets, in this order (the customary
#' order of the legend).
#'
#' 1. `"non-moving"`: the distance its own velocity covers over the period,
#'    speed times `years`, is below `nonMoving` (20 km by default);
#' 2. `"slow-moving"`: that distance is below `slowMoving` (100 km);
#' 3. `"internal sink"`: its eight neighbours all have a velocity, and each
#'    points at the cell: its direction lies within 45 degrees of the
#'    direction from that neighbour to the cell (a hollow of the climate
#'    surface, cooler than everything around it under warming);
#' 4. `"boundary sink"`: a cell on a coast or at the edge of the data (one of
#'    its eight neighbours has no velocity or lies beyond the grid) whose
#'    climate has nowhere to go: every neighbour ahead of its velocity (less
#'    than 90 degrees from its direction) is one of those;
#' 5. then by the trajectories that start in the cell (`Nst`), end in it
#'    (`Nend`) and flow through it (`NFT`), each as a share of the
#'    trajectories that touch the cell: `"source"` where none ends
#'    (`Nend = 0`); `"relative sink"` where more than `sinkEnd` (45%) end and
#'    fewer than `sinkStart` (15%) start; `"corridor"` where more than
#'    `corridor` (70%) flow through; `"divergence"` where fewer end than
#'    start; and `"convergence"` for the rest (as many or more end than
#'    start).
#'
#' The velocity of [gradientVelocity()] points where the cell's climate
#' goes: towards cooler places where it warms and towards warmer ones where
#' it cools. The neighbours ahead of it are therefore the cooler ones under
#' warming and the warmer ones under cooling, and the rule of boundary sinks
#' reads the direction of the velocity alone: it needs no trend layer, and
#' a field without one (any two layers u and v) is classed the same way.
#'
#' Trajectories (see [velocityTrajectories()]) start from `seeds` points in
#' each cell with a velocity, on a regular grid inside it (4 x 4 by
#' default, each at the centre of its sixteenth of the cell), and run for
#' `years`. `Nst`, `Nend` and `NFT` are the counts of [trajectoryCounts()]
#' for these seeds (the same points given as its `start` give the same
#' counts). The trajectories that touch a cell are those that start in it,
#' end in it or flow through it, each counted once: one that starts in a
#' cell and never leaves it both starts and ends there but touches it once,
#' so `touched = Nst + Nend + NFT` less those. A trajectory that leaves a
#' cell and later comes back into it (one that would turn straight back
#' ends as a sink instead, but one can circle a group of cells) counts there
#' once for each way it touches it. The seeds are traced in batches (the
#' seeds of a few thousand cells each), so that memory stays small, and on
#' the caller's plan of futures (see [future::plan()]): the workers share
#' the batches, and the counts are the same whatever the plan. Progress is
#' reported through progressr.
#'
#' Distances are in the grid's unit of distances, as for
#' [gradientVelocity()]: km on longitude/latitude grids and on projected
#' grids in metres, cells on arrays. On a longitude/latitude grid that goes
#' round the globe, the first and last columns are neighbours; the rows at
#' the poles have no neighbours beyond them.
#'
#' @inheritParams velocityTrajectories
#' @param years The period, in years (customarily 50).
#' @param seeds Trajectories started in each cell: a square number (`k^2`
#'   seeds on a `k` x `k` grid), 16 by default.
#' @param nonMoving,slowMoving Distances (km, or the grid's unit of
#'   distances) below which a cell's velocity over the period makes it
#'   non-moving (20) or slow-moving (100).
#' @param sinkEnd,sinkStart A relative sink has more than `sinkEnd` (0.45)
#'   of its trajectories ending in it and fewer than `sinkStart` (0.15)
#'   starting.
#' @param corridor A corridor has more than `corridor` (0.7) of its
#'   trajectories flowing through.
#' @return An object of the kind of `x` with the layers `class`, the class
#'   of each cell, and the counts it was built from: `start`, `end`,
#'   `through` (`Nst`, `Nend`, `NFT`) and `touched` (the trajectories that
#'   touch the cell). A `SpatRaster`'s `class` layer is categorical (its
#'   levels are the class names in order); a stars object's `class` is a
#'   factor; an array `[x, y, layer]` holds integers, the class as its
#'   number among the names in the attribute `"levels"`. Cells without a
#'   finite velocity have no class (`NA`) and zero counts.
#' @references
#' Burrows, M. T. et al. (2014). Geographical limits to species-range shifts
#' are suggested by climate velocity. Nature 507, 492-495.
#' @seealso [plotTrajectoryClasses()] to draw them; [trajectoryCounts()].
#' @examples
#' # A warm spot on a slope: its climate leaves it in every direction.
#' g <- expand.grid(i = 1:12, j = 1:12)
#' z <- with(g, 0.2 * j + 3 * exp(-((i - 6)^2 + (j - 6)^2) / 8))
#' x <- array(0, c(12, 12, 2))
#' x[, , 1] <- z
#' x[, , 2] <- z + 1
#' v <- gradientVelocity(x, times = c(0, 10))
#' classes <- trajectoryClasses(v, years = 20, nonMoving = 0.5, slowMoving = 1)
#' table(factor(classes[, , "class"], seq_along(attr(classes, "levels")),
#'              attr(classes, "levels")))
#' classes[6, 6, ]
#' @export
trajectoryClasses <- function(x, years, seeds = 16, nonMoving = 20, slowMoving = 100,
                              sinkEnd = 0.45, sinkStart = 0.15, corridor = 0.7) {
  field <- velocityField(x)
  years <- checkPeriod(years)
  k <- checkSeeds(seeds)
  limits <- checkClassLimits(nonMoving, slowMoving, sinkEnd, sinkStart, corridor)
  counts <- seededCounts(field, years, k)
  speed <- cellSpeed(field)
  class <- classifyCells(field, speed * years, counts, limits)
  layers <- c(list(class = class), counts[c("start", "end", "through", "touched")])
  classResult(field$grid, layers)
}

# The class names, in the order of the rules and of the legend.
trajectoryClassNames <- c("non-moving", "slow-moving", "internal sink", "boundary sink", "source",
                          "relative sink", "corridor", "divergence", "convergence")

# The side k of the k x k grid of seeds.
checkSeeds <- function(seeds) {
  k <- if (isWhole(seeds) && seeds >= 1) round(sqrt(seeds))
  if (is.null(k) || k^2 != seeds) {
    argError("`seeds` must be a square number (k^2 seeds on a k x k grid in each cell, ",
             "16 by default), not ", describe(seeds))
  }
  as.integer(k)
}

checkClassLimits <- function(nonMoving, slowMoving, sinkEnd, sinkStart, corridor) {
  given <- list(nonMoving = nonMoving, slowMoving = slowMoving)
  for (name in names(given)) {
    v <- given[[name]]
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < 0) {
      argError("`", name, "` must be a non-negative distance, not ", describe(v))
    }
  }
  if (slowMoving < nonMoving) {
    argError("`slowMoving` (", slowMoving, ") must be at least `nonMoving` (", nonMoving, ")")
  }
  shares <- list(sinkEnd = sinkEnd, sinkStart = sinkStart, corridor = corridor)
  for (name in names(shares)) {
    v <- shares[[name]]
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < 0 || v > 1) {
      argError("`", name, "` must be a share between 0 and 1, not ", describe(v))
    }
  }
  c(given, shares)
}

# The counts of trajectories from k x k seeds in every cell with a
# velocity, the seeds of a few thousand cells per batch: start, end,
# through, and the ones that never leave their cell (`stay`), which start
# and end there but touch it once.
seededCounts <- function(field, years, k) {
  cells <- which(!is.na(field$cu))
  perBatch <- max(1, floor(batchSize() / k^2))
  batches <- lapply(split(cells, ceiling(seq_along(cells) / perBatch)),
                    function(b) list(cells = b, k = k))
  if (!length(batches)) batches <- list(list(cells = integer(), k = k))
  total <- batchCounts(field, years, batches, seedStarts)
  total$touched <- total$start + total$end + total$through - total$stay
  total
}

# The k x k seeds of each of the batch's cells, each at the centre of its
# part of the cell, cell by cell.
seedStarts <- function(field, batch) {
  k <- batch$k
  column <- (batch$cells - 1) %% field$nx
  row <- (batch$cells - 1) %/% field$nx
  offset <- (seq_len(k) - 0.5) / k
  a <- rep(offset, times = k)
  b <- rep(offset, each = k)
  # Through map coordinates, as `start` of trajectoryCounts() takes them,
  # so that the same points given there trace the same trajectories to
  # the bit (a seed's path can pass exactly through a corner).
  seeds <- cbind(mapX(field, rep(column, each = k * k) + a), mapY(field, rep(row, each = k * k) + b))
  startPoints(field, seeds)
}

# The speed of each cell's velocity in the grid's unit of distances per
# year (NA where it has none).
cellSpeed <- function(field) {
  side <- cellSides(field$grid, field$grid$y)
  sqrt((field$cu * rep(side$x, each = field$nx))^2 + (field$cv * side$y)^2)
}

# The class of each cell (its number among trajectoryClassNames): the
# first rule it meets.
classifyCells <- function(field, distance, counts, limits) {
  n <- pmax(counts$touched, 1)
  rules <- list(
    distance < limits$nonMoving,
    distance < limits$slowMoving,
    internalSinks(field),
    boundarySinks(field),
    counts$end == 0,
    counts$end / n > limits$sinkEnd & counts$start / n < limits$sinkStart,
    counts$through / n > limits$corridor,
    counts$end < counts$start,
    rep(TRUE, length(distance))
  )
  class <- rep(NA_integer_, length(distance))
  open <- !is.na(field$cu)
  for (r in seq_along(rules)) {
    hit <- open & rules[[r]]
    class[hit] <- r
    open <- open & !hit
  }
  class
}

# The result of the grid's kind: class codes with their names, and counts.
classResult <- function(grid, layers) {
  units <- c(class = "", start = "", end = "", through = "", touched = "")
  if (grid$kind == "array") {
    out <- grid$build(lapply(layers, as.integer))
    storage.mode(out) <- "integer"
    attr(out, "levels") <- trajectoryClassNames
    return(setLayerUnits(out, units))
  }
  out <- setLayerUnits(grid$build(lapply(layers, as.double)), units)
  if (grid$kind == "terra") {
    levels(out) <- c(list(data.frame(value = seq_along(trajectoryClassNames),
                                     class = trajectoryClassNames)),
                     rep(list(""), length(layers) - 1L))
    return(out)
  }
  codes <- out[["class"]]
  out[["class"]] <- structure(factor(trajectoryClassNames[codes], levels = trajectoryClassNames),
                              dim = dim(codes))
  out
}
