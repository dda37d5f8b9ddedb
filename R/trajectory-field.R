# The velocity field and starting points of velocityTrajectories() and
# trajectoryCounts(), in positions along the grid's stored axes.

# The grid of a velocity field and its velocity in stored cells per year
# along the stored axes, one value per cell in stored order (NA where a
# cell has none), with the map coordinates of the grid's cells and its
# seams (see gridSeams()).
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
  comps <- velocityComponents(set)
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
  field <- list(grid = grid, cu = cu, cv = cv, nx = nx, ny = ny,
                # Map coordinates of grid position 0 and of one cell along each axis.
                origin = c(grid$x[1] - 0.5 * stepOf(grid, 1), grid$y[1] - 0.5 * stepOf(grid, 2)),
                step = c(stepOf(grid, 1), stepOf(grid, 2)))
  c(field, gridSeams(field))
}

# Which layers of `set` (as pairLayers() gives it) are the east and north
# velocity: u and v, or the only two there are; and that they are in the
# grid's unit of distance per year.
velocityComponents <- function(set) {
  names <- names(set$layers)
  count <- length(set$layers)
  comps <- if (all(c("u", "v") %in% names)) c("u", "v") else if (count == 2L) 1:2
  if (is.null(comps)) {
    argError("`x` must have the layers u and v (a result of gradientVelocity()) or two layers, ",
             "the east and north components of the velocity; it has ", count, " layers",
             if (length(names)) paste0(" (", paste(names, collapse = ", "), ")"))
  }
  unit <- paste0(distanceUnit(set$grid), "/year")
  given <- if (!is.null(set$units)) unname(set$units[comps])
  # The usual spellings of a unit per year will do.
  spellings <- paste0(distanceUnit(set$grid), c("/year", "/yr", "/a", "year-1", "yr-1", "a-1",
                                                "peryear"))
  wrong <- !is.na(given) & nzchar(given) & !(gsub(" ", "", given) %in% gsub(" ", "", spellings))
  if (any(wrong)) {
    argError("the velocity of `x` must be in ", unit, ", not ", given[which(wrong)[1]],
             " (a result of gradientVelocity() is)")
  }
  comps
}

# Where a trajectory may go on beyond the grid's outer borders: `wrap`,
# across the seam between the last column and the first on a grid round
# the globe (the rule lagAnalog() follows); `poles`, over the outer border
# of the first and of the last stored row where that border is a pole of
# such a grid (within half a cell).
gridSeams <- function(field) {
  grid <- field$grid
  wrap <- roundTheGlobe(grid)
  edges <- field$origin[2] + c(0, field$ny) * field$step[2]
  poles <- wrap & abs(abs(edges) - 90) <= grid$res[2] / 2
  list(wrap = wrap, poles = poles)
}

# The map-coordinate step of one stored cell along axis a.
stepOf <- function(grid, a) {
  if (a == 1L) grid$res[1] * if (grid$eastward) 1 else -1
  else grid$res[2] * if (grid$northDown) -1 else 1
}

# Grid positions to map coordinates.
mapX <- function(field, g) field$origin[1] + g * field$step[1]
mapY <- function(field, g) field$origin[2] + g * field$step[2]

# Starting points in grid positions (cell [i, j] spans i - 1 to i along x
# and j - 1 to j along y, stored order). Round the globe, a longitude
# outside the grid's own range stands for the meridian it names.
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
  gx <- (start[, 1] - field$origin[1]) / field$step[1]
  if (field$wrap) gx <- gx %% nx
  list(gx = gx, gy = (start[, 2] - field$origin[2]) / field$step[2])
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
