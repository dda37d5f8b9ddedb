#' Trajectories along a climate velocity field
#'
#' Follows climate isopleths along a velocity field, such as the one
#' [gradientVelocity()] gives, over a period of years (Burrows et al. 2014):
#' where the climate of each starting point travels, and where it ends.
#'
#' A trajectory moves from its position along its cell's velocity, in a
#' straight line in the grid's coordinates, to the point where it leaves the
#' cell, taking the time that this distance needs at the cell's speed; then
#' on with the velocity of the cell it enters, and so on until the period is
#' used up. It ends early
#' * where the next cell has no velocity (a coast, a lake, missing data):
#'   `end = "coast"`;
#' * where it would leave the grid: `"edge"`;
#' * where it would go back into the cell it came from, as between two cells
#'   whose velocities point at each other, or where it circles a corner of
#'   cells without moving on: `"sink"`;
#'
#' and otherwise runs the whole period: `"period"`. A trajectory that meets
#' a coast, an edge or a sink stops on the border of its last cell. In a cell
#' whose velocity is zero it stays for the rest of the period. A point given
#' in a cell without velocity does not move (`"coast"`, 0 years), nor does
#' one beyond the grid (`"outside"`).
#'
#' On longitude/latitude grids the velocity of a cell, in km per year, is
#' turned into degrees per year at its row's latitude (with the
#' great-circle km of a degree of latitude, 111.195, as
#' [gradientVelocity()] takes it), positions stay in degrees, and lengths
#' are the sums of the great-circle distances between the points of a
#' trajectory, in km. On projected grids positions are in map units and
#' lengths in km where the unit is known (map units otherwise); on arrays
#' positions are cell numbers (x east, y north, cell `[i, j]` centred at
#' `(i, j)`) and velocities and lengths are in cells.
#'
#' All trajectories advance together: each step takes every trajectory
#' still under way across one cell border.
#'
#' @param x A velocity field: a result of [gradientVelocity()] (a terra
#'   `SpatRaster`, a stars object or an array `[x, y, layer]`), whose layers
#'   `u` and `v` are used, or any field with two layers, the east and the
#'   north component of the velocity, in km per year (in the unit of
#'   distances of the grid, as [gradientVelocity()] gives them, per year).
#' @param years The period to follow, in years: a positive number.
#' @param start Where the trajectories start: by default the centre of
#'   every cell with a velocity (in stored cell order: for a `SpatRaster`
#'   row by row from the north); or points, as a matrix or data frame of
#'   two columns (x and y: longitude and latitude on longitude/latitude
#'   grids, map coordinates on projected grids, cell numbers on arrays) or
#'   sf points (transformed to the grid's CRS where both have one).
#' @return `velocityTrajectories()`: one row per trajectory, in the order of
#'   the starting points: an sf object of LINESTRINGs (in the grid's CRS)
#'   when the package sf is installed, else a data frame, with the columns
#'   `id`, `x0`, `y0` (the start), `x1`, `y1` (the end), `years` (the years
#'   travelled), `length` (km, or the grid's unit of distance), `cells`
#'   (the cells it entered after its first) and `end` (how it ended, a
#'   factor: `"period"`, `"edge"`, `"coast"`, `"sink"` or `"outside"`). A
#'   trajectory with no move has an empty LINESTRING. The points of every
#'   step are the attribute `"points"`, a data frame with the columns `id`,
#'   `step` (0 at the start), `x`, `y` and `years` (elapsed at that point):
#'   `attr(tr, "points")`; a subset of the rows keeps it whole, so pick its
#'   points by `id`.
#' @references
#' Burrows, M. T. et al. (2014). Geographical limits to species-range shifts
#' are suggested by climate velocity. Nature 507, 492-495.
#' @seealso [trajectoryCounts()] for the trajectories starting, ending and
#'   passing through each cell.
#' @examples
#' # Isotherms moving 0.06 cells a year north (see ?gradientVelocity), with
#' # a coast (no values) from row 9 northwards.
#' years <- 1991:2020
#' x <- array(0, c(10, 12, 30))
#' for (k in seq_along(years)) {
#'   x[, , k] <- outer(1:10, 1:12, function(i, j) 15 - 0.5 * j) + 0.03 * (years[k] - 1991)
#' }
#' x[, 9:12, ] <- NA
#' g <- gradientVelocity(x, times = years)
#' tr <- velocityTrajectories(g, years = 50, start = cbind(c(2, 5), c(2, 7)))
#' as.data.frame(tr)[, c("x0", "y0", "x1", "y1", "years", "length", "end")]
#' head(attr(tr, "points"))
#' @export
velocityTrajectories <- function(x, years, start = NULL) {
  field <- velocityField(x)
  years <- checkPeriod(years)
  from <- startPoints(field, start)
  traced <- traceTrajectories(field, years, from, keepPoints = TRUE)
  trajectoryTable(field, traced, requireNamespace("sf", quietly = TRUE))
}

#' Counts of trajectories per cell
#'
#' Counts, for each cell, the trajectories of [velocityTrajectories()] (the
#' same arguments give the same trajectories) that start in it, that end in
#' it and that flow through it. Burrows et al. (2014) read such maps as the
#' places where climates come from, go to and move through: a cell where
#' trajectories start but none end is a source, whose climate is not found
#' there any more at the end of the period; one where many end and few or
#' none start is a sink, where climates arrive and find no way on (against a
#' coast or a summit, say); and cells that many trajectories pass through
#' are corridors. Where to draw these lines depends on the study: the counts
#' are given as they are.
#'
#' A trajectory ends in the cell it is in when it stops, on that cell's
#' border if it stopped at a coast, an edge or a sink. It flows through a
#' cell each time it enters the cell and leaves it again; one that comes
#' back counts again.
#'
#' @inheritParams velocityTrajectories
#' @return An object of the kind of `x` (a `SpatRaster`, a stars object or
#'   an array `[x, y, layer]`) with the layers `start`, `end` and `through`:
#'   numbers of trajectories. Cells without velocity have zero counts.
#' @references
#' Burrows, M. T. et al. (2014). Geographical limits to species-range shifts
#' are suggested by climate velocity. Nature 507, 492-495.
#' @seealso [velocityTrajectories()] for the trajectories themselves.
#' @examples
#' # Velocities converging on the middle column: east in the west half,
#' # west in the east half.
#' u <- matrix(c(rep(0.5, 4), rep(-0.5, 4)), 8, 6)
#' field <- array(c(u, 0 * u), c(8, 6, 2), dimnames = list(NULL, NULL, c("u", "v")))
#' counts <- trajectoryCounts(field, years = 20)
#' counts[, 1, "end"]      # all end in the two middle columns, on their border
#' counts[, 1, "through"]  # and flow through the cells on their way
#' @export
trajectoryCounts <- function(x, years, start = NULL) {
  field <- velocityField(x)
  years <- checkPeriod(years)
  from <- startPoints(field, start)
  traced <- traceTrajectories(field, years, from, keepPoints = FALSE)
  counts <- traced$counts
  setLayerUnits(field$grid$build(counts), c(start = "", end = "", through = ""))
}

# Ways a trajectory ends, by their codes in traceTrajectories().
trajectoryEnds <- c("period", "edge", "coast", "sink", "outside")

checkPeriod <- function(years) {
  if (!is.numeric(years) || length(years) != 1L || !is.finite(years) || years <= 0) {
    argError("`years` must be a positive number (the period to follow, in years), not ",
             describe(years))
  }
  as.double(years)
}

# The grid of a velocity field and its velocity in stored cells per year
# along the stored axes, one value per cell in stored order (NA where a
# cell has none), with the map coordinates of the grid's cells.
velocityField <- function(x) {
  if (is.array(x) && !is.object(x) && length(dim(x)) != 3L) {
    argError("`x` must be an array [x, y, layer] with the layers u and v, not ", describe(x))
  }
  if (!is.array(x) || is.object(x)) gridOf(x, needSeries = FALSE)
  set <- tryCatch(pairLayers(x, NULL), veltrim_error_argument = function(e) {
    if (!grepl("pairs of frames", conditionMessage(e), fixed = TRUE)) stop(e)
    argError("`x` holds layers for several pairs of frames (a result of lagMotion()), not ",
             "one velocity field")
  })
  grid <- set$grid
  if (length(grid$extents) != 2L) {
    argError("`x` must be a field on a grid of two axes, not ", describe(x))
  }
  names <- names(set$layers)
  comps <- if (all(c("u", "v") %in% names)) c("u", "v") else if (length(set$layers) == 2L) 1:2
  if (is.null(comps)) {
    argError("`x` must have the layers u and v (a result of gradientVelocity()) or two layers, ",
             "the east and north components of the velocity; it has ", length(names),
             " layers", if (length(names)) paste0(" (", paste(names, collapse = ", "), ")"))
  }
  unit <- paste0(distanceUnit(grid), "/year")
  given <- if (!is.null(set$units)) unname(set$units[comps])
  # The usual spellings of a unit per year will do.
  spellings <- paste0(distanceUnit(grid), c("/year", "/yr", "/a", "year-1", "yr-1", "a-1", "peryear"))
  wrong <- !is.na(given) & nzchar(given) & !(gsub(" ", "", given) %in% gsub(" ", "", spellings))
  if (any(wrong)) {
    argError("the velocity of `x` must be in ", unit, ", not ", given[which(wrong)[1]],
             " (a result of gradientVelocity() is)")
  }
  east <- as.vector(set$layers[[comps[1]]])
  north <- as.vector(set$layers[[comps[2]]])
  nx <- grid$extents[1]
  ny <- grid$extents[2]
  # Distance per map unit along x (per row) and y.
  if (grid$crs == "lonlat") {
    degree <- (earthRadius / 1000) * pi / 180
    perX <- rep(degree * cos(grid$y * pi / 180), each = nx)
    perY <- degree
  } else {
    perX <- perY <- distanceScale(grid)
  }
  cu <- east / (perX * grid$res[1]) * if (grid$eastward) 1 else -1
  cv <- north / (perY * grid$res[2]) * if (grid$northDown) -1 else 1
  none <- !is.finite(cu) | !is.finite(cv)
  cu[none] <- NA_real_
  cv[none] <- NA_real_
  list(grid = grid, cu = cu, cv = cv, nx = nx, ny = ny,
       # Map coordinates of grid position 0 and of one cell along each axis.
       origin = c(grid$x[1] - 0.5 * stepOf(grid, 1), grid$y[1] - 0.5 * stepOf(grid, 2)),
       step = c(stepOf(grid, 1), stepOf(grid, 2)))
}

# The map-coordinate step of one stored cell along axis a.
stepOf <- function(grid, a) {
  if (a == 1L) grid$res[1] * if (grid$eastward) 1 else -1
  else grid$res[2] * if (grid$northDown) -1 else 1
}

# Starting points in grid positions (cell [i, j] spans i - 1 to i along x
# and j - 1 to j along y, stored order).
startPoints <- function(field, start) {
  nx <- field$nx
  ny <- field$ny
  if (is.null(start)) {
    cells <- which(!is.na(field$cu))
    return(list(gx = (cells - 1L) %% nx + 0.5, gy = (cells - 1L) %/% nx + 0.5))
  }
  if (inherits(start, c("sf", "sfc"))) {
    start <- sfCoordinates(start, field$grid$wkt)
  } else if (is.data.frame(start) || is.matrix(start)) {
    ok <- ncol(start) == 2L && all(vapply(seq_len(2L), function(k) is.numeric(start[, k]), TRUE))
    if (!ok) {
      argError("`start` must have two numeric columns (x and y), not ", describe(start))
    }
    start <- cbind(as.double(start[, 1]), as.double(start[, 2]))
  } else {
    argError("`start` must be NULL (every cell with a velocity), a matrix or data frame of two ",
             "columns (x and y) or sf points, not ", describe(start))
  }
  if (!all(is.finite(start))) argError("`start` must hold finite coordinates only")
  list(gx = (start[, 1] - field$origin[1]) / field$step[1],
       gy = (start[, 2] - field$origin[2]) / field$step[2])
}

sfCoordinates <- function(points, wkt) {
  needPackage("sf", "start")
  geometry <- sf::st_geometry(points)
  if (!all(sf::st_geometry_type(geometry) == "POINT")) {
    argError("`start` must be sf POINTs, not ",
             paste(unique(as.character(sf::st_geometry_type(geometry))), collapse = ", "))
  }
  if (!is.na(sf::st_crs(geometry)) && nzchar(if (is.null(wkt)) "" else wkt)) {
    geometry <- sf::st_transform(geometry, sf::st_crs(wkt))
  }
  xy <- sf::st_coordinates(geometry)
  cbind(xy[, 1], xy[, 2])
}

# Follows every trajectory from its start (grid positions gx, gy) for
# `years`, one cell border per step for all that are still under way. Gives
# how each ended (codes into trajectoryEnds), where and when and, with
# keepPoints, the points of every step; with keepCounts, the counts per
# cell (NULL otherwise: the lines need none).
traceTrajectories <- function(field, years, from, keepPoints, keepCounts = !keepPoints) {
  nx <- field$nx
  ny <- field$ny
  n <- length(from$gx)
  gx <- from$gx
  gy <- from$gy
  # A point on the grid's far border lies in the last cell.
  i <- pmin(floor(gx) + 1, nx)
  j <- pmin(floor(gy) + 1, ny)
  inside <- gx >= 0 & gx <= nx & gy >= 0 & gy <= ny
  cell <- i + nx * (j - 1)
  cell[!inside] <- NA_real_
  moving <- inside & !is.na(field$cu[cell])
  # The loop works on the grid within a frame of one cell: cell (i, j) is
  # (i + 1) + wide * j. A single look-up then tells a cell with a velocity
  # (0) from a coast (3) and from beyond the grid (2), by their end codes.
  wide <- nx + 2
  inner <- rep.int(seq_len(nx) + 1, ny) + wide * rep(seq_len(ny), each = nx)
  nframed <- wide * (ny + 2)
  cu <- cv <- rep(NA_real_, nframed)
  cu[inner] <- field$cu
  cv[inner] <- field$cv
  kind <- rep(2L, nframed)
  kind[inner] <- 3L * is.na(field$cu)
  # The outcome of every trajectory, filled in as each ends.
  end <- rep(NA_integer_, n)
  end[!inside] <- 5L
  end[inside & !moving] <- 3L
  endX <- gx
  endY <- gy
  endT <- rep(0, n)
  endCell <- rep(NA_real_, n)
  entered <- rep(0L, n)
  through <- numeric(nframed)
  passed <- list()
  waiting <- 0
  points <- list()
  # The state of the trajectories under way: cell (i, j, and its framed
  # index c), position, time, the cell it came from, steps in a row that
  # took no time, and cells entered.
  id <- which(moving)
  i <- i[id]
  j <- j[id]
  c <- i + 1 + wide * j
  px <- gx[id]
  py <- gy[id]
  t <- rep(0, length(id))
  came <- rep(0, length(id))
  zeros <- rep(0L, length(id))
  visits <- rep(0L, length(id))
  steps <- 0L
  while (length(id)) {
    steps <- steps + 1L
    u <- cu[c]
    w <- cv[c]
    left <- years - t
    # Time to the cell's border along each axis (never below 0, which
    # rounding could give just after a move along the other axis).
    bx <- i - (u < 0)
    by <- j - (w < 0)
    tx <- (bx - px) / u
    tx[u == 0] <- Inf
    tx[tx < 0] <- 0
    ty <- (by - py) / w
    ty[w == 0] <- Inf
    ty[ty < 0] <- 0
    dt <- pmin(tx, ty)
    stay <- dt >= left
    d <- pmin(dt, left)
    # Onto the border exactly where it is crossed; within the cell where
    # the period ends.
    go <- !stay
    acrossX <- tx <= d & go
    acrossY <- ty <= d & go
    px <- px + u * d
    px[acrossX] <- bx[acrossX]
    py <- py + w * d
    py[acrossY] <- by[acrossY]
    px <- pmin(pmax(px, i - 1), i)
    py <- pmin(pmax(py, j - 1), j)
    t <- t + d
    t[stay] <- years
    zeros <- (zeros + 1L) * (d == 0)
    if (keepPoints) {
      moved <- which(d > 0 & (u != 0 | w != 0))
      points[[length(points) + 1L]] <- list(id[moved], px[moved], py[moved], t[moved])
    }
    di <- acrossX * sign(u)
    dj <- acrossY * sign(w)
    into <- c + di + wide * dj
    # One that stays looks at its own cell, which has a velocity: its code
    # is 1 alone.
    ahead <- kind[into]
    sink <- go & ahead == 0L & (into == came | zeros >= 4L)
    code <- stay + ahead + 4L * sink
    done <- code > 0L
    if (any(done)) {
      k <- which(done)
      at <- id[k]
      end[at] <- code[k]
      endX[at] <- px[k]
      endY[at] <- py[k]
      endT[at] <- t[k]
      if (keepCounts) endCell[at] <- c[k]
      entered[at] <- visits[k]
    }
    # Across into the next cell; the one left counts as passed through
    # unless the trajectory started there.
    on <- which(!done)
    if (keepCounts) {
      # Counted a few million at a time rather than a whole grid per step.
      passed[[length(passed) + 1L]] <- c[on[visits[on] > 0L]]
      waiting <- waiting + length(passed[[length(passed)]])
      if (waiting > 4e6 || !length(on)) {
        through <- through + tabulate(unlist(passed, use.names = FALSE), nframed)
        passed <- list()
        waiting <- 0
      }
    }
    id <- id[on]
    came <- c[on]
    i <- i[on] + di[on]
    j <- j[on] + dj[on]
    c <- into[on]
    px <- px[on]
    py <- py[on]
    t <- t[on]
    zeros <- zeros[on]
    visits <- visits[on] + 1L
  }
  counts <- if (keepCounts) {
    list(start = as.double(tabulate(cell[moving], nx * ny)),
         end = as.double(tabulate(endCell[moving], nframed))[inner],
         through = through[inner])
  }
  list(n = n, gx = from$gx, gy = from$gy, end = end, x = endX, y = endY, years = endT,
       cells = entered, counts = counts, steps = steps, points = points)
}

# Grid positions to map coordinates.
mapX <- function(field, g) field$origin[1] + g * field$step[1]
mapY <- function(field, g) field$origin[2] + g * field$step[2]

# The table of trajectories, with their points and, with sf, their lines.
trajectoryTable <- function(field, traced, asSf) {
  n <- traced$n
  parts <- traced$points
  # Every start is step 0, then the points in the order they were reached:
  # one column over all steps, without a copy of each part first.
  col <- function(k, start) unlist(c(list(start), lapply(parts, `[[`, k)), use.names = FALSE)
  pid <- col(1L, seq_len(n))
  order <- order(pid, method = "radix")
  count <- tabulate(pid, n)
  # Sorted by trajectory, each begins after the points of those before it.
  pid <- rep.int(seq_len(n), count)
  step <- sequence(count) - 1L
  px <- mapX(field, col(2L, traced$gx)[order])
  py <- mapY(field, col(3L, traced$gy)[order])
  pt <- col(4L, numeric(n))[order]
  rm(order)
  points <- data.frame(id = pid, step = step, x = px, y = py, years = pt)
  rm(step, pt)
  seg <- segmentLengths(field$grid, px, py)
  # No segment ends at the first point of a trajectory.
  seg[cumsum(c(1, count))[seq_len(n)]] <- 0
  # Every trajectory has its start among the points.
  length <- if (n) as.vector(rowsum(seg, pid, reorder = TRUE)) else numeric()
  rm(seg)
  table <- data.frame(id = seq_len(n), x0 = mapX(field, traced$gx), y0 = mapY(field, traced$gy),
                      x1 = mapX(field, traced$x), y1 = mapY(field, traced$y), years = traced$years,
                      length = length, cells = traced$cells,
                      end = factor(trajectoryEnds[traced$end], levels = trajectoryEnds))
  if (asSf) {
    crs <- if (nzchar(if (is.null(field$grid$wkt)) "" else field$grid$wkt)) {
      sf::st_crs(field$grid$wkt)
    } else {
      sf::NA_crs_
    }
    table <- sf::st_sf(table, geometry = trajectoryLines(pid, px, py, count, crs))
  }
  attr(table, "points") <- points
  table
}

# The sfc of LINESTRINGs, one per trajectory 1..n from its points (sorted
# by trajectory `id`, `count` of each); fewer than two points make an empty
# one. wk (which sf needs, so it is there with sf) builds them from the
# coordinates in one pass; the well-known binary route is kept for an sf
# without it.
trajectoryLines <- function(id, x, y, count, crs, useWk = requireNamespace("wk", quietly = TRUE)) {
  n <- length(count)
  if (!useWk || !n) return(sf::st_as_sfc(wkbLines(id, x, y, n), crs = crs))
  # All points at once, rather than a copy without the lone ones: the
  # lines of one point are then set empty.
  lines <- wk::wk_handle(wk::xy(x, y), wk::wk_linestring_filter(wk::sfc_writer(), feature_id = id))
  if (all(count >= 2L)) {
    # Whole as they are, with their bounding box.
    sf::st_crs(lines) <- crs
    return(lines)
  }
  attributes(lines) <- NULL
  lines[count < 2L] <- list(sf::st_linestring())
  sf::st_sfc(lines, crs = crs)
}

# Lengths of the segments ending at each point, from the point before it
# (the first of each trajectory is set apart by the caller).
segmentLengths <- function(grid, x, y) {
  k <- length(x)
  if (k < 2L) return(numeric(k))
  before <- c(1L, seq_len(k - 1L))
  if (grid$crs == "lonlat") {
    return(greatCircle(x[before], y[before], x, y)$distance / 1000)
  }
  sqrt((x - x[before])^2 + (y - y[before])^2) * distanceScale(grid)
}

# LINESTRINGs as well-known binary, one per trajectory 1..n from its
# points (sorted by trajectory `id`); fewer than two points make an empty
# one. Each is 9 bytes of header (byte order, type 2, number of points) and
# 16 bytes per point. Laid out in slots of whole doubles, 7 bytes of padding
# before each header, they are placed a double at a time rather than a byte
# at a time; split() then drops the padding as a level of its own. Blocks
# of about a million points keep the indices small.
wkbLines <- function(id, x, y, n) {
  if (!n) return(structure(list(), class = "WKB"))
  count <- tabulate(id, n)
  count[count < 2L] <- 0L
  use <- count[id] > 0L
  x <- x[use]
  y <- y[use]
  last <- cumsum(as.double(count))
  blocks <- split(seq_len(n), last %/% 2^20)
  # The header's first double: padding, then the byte order (little-endian).
  order <- readBin(as.raw(c(rep(0L, 7L), 1L)), "double", endian = "little")
  lines <- lapply(blocks, function(k) {
    m <- length(k)
    points <- count[k]
    slot <- 2L + 2L * points
    start <- cumsum(c(0L, slot[-m]))
    v <- numeric(sum(slot))
    v[start + 1L] <- order
    # The type (2) and the number of points, as one double.
    v[start + 2L] <- readBin(writeBin(as.vector(rbind(2L, points)), raw(), size = 4L,
                                      endian = "little"), "double", m, endian = "little")
    p <- seq.int(last[k[1]] - points[1] + 1, length.out = sum(points))
    # Each point moves on by the headers of its own and every earlier
    # trajectory of the block.
    v[2L * seq_along(p) - 1L + 2L * rep.int(seq_len(m), points)] <- x[p]
    v[2L * seq_along(p) + 2L * rep.int(seq_len(m), points)] <- y[p]
    bytes <- writeBin(v, raw(), size = 8L, endian = "little")
    line <- rep.int(rbind(m + 1L, seq_len(m)), rbind(7L, 9L + 16L * points))
    split(bytes, structure(line, levels = as.character(seq_len(m + 1L)), class = "factor"))[-(m + 1L)]
  })
  structure(unlist(lines, recursive = FALSE, use.names = FALSE), class = "WKB")
}
