# What plotLagField() draws: the arrows and background layer of one pair
# of frames, read from any kind of result through the grid adapter.

# The arrows (east and north components), their cell centres in ascending
# order, the image underneath and the units and axes to label them with,
# from whatever plotLagField() was given.
arrowField <- function(x, lags, layer, x0, y0, pair) {
  isResult <- inherits(x, c("SpatRaster", "stars")) ||
    (is.array(x) && length(dim(x)) %in% 3:4 && !is.null(dimnames(x)[[3]]) &&
       any(c("dx", "u") %in% dimnames(x)[[3]]))
  if (isResult) return(resultField(x, layer, x0, y0, pair))
  if (!is.null(pair)) argError("`pair` is for results of lagMotion(), not ", describe(x))
  if (is.matrix(x) && !is.null(lags)) {
    disp <- lagDisplacement(x, lags)
    if (dim(disp)[3] < 2L) argError("`lags` must have two columns for a direction field")
  } else if (is.array(x) && length(dim(x)) == 3L && dim(x)[3] == 2L && is.numeric(x)) {
    disp <- x
  } else {
    argError("`x` must be a search result, a matrix of lag indices (with `lags`) or an ",
             "array of displacements with extents c(nx, ny, 2), not ", describe(x))
  }
  nx <- dim(disp)[1]
  ny <- dim(disp)[2]
  list(x = centres(x0, nx, "x0"), y = centres(y0, ny, "y0"), dx = disp[, , 1], dy = disp[, , 2],
       back = NULL, arrowUnit = "cells", axes = axisLabels("cells", c(!is.null(x0), !is.null(y0))))
}

centres <- function(at, n, arg) {
  if (is.null(at)) return(seq_len(n))
  if (!is.numeric(at) || length(at) != n || !all(is.finite(at)) || (n > 1L && any(diff(at) <= 0))) {
    argError("`", arg, "` must be ", n, " increasing cell-centre coordinates, not ", describe(at))
  }
  at
}

cellStep <- function(centres) {
  if (length(centres) < 2L) 1 else abs(centres[2] - centres[1])
}

resultField <- function(x, layer, x0, y0, pair) {
  set <- pairLayers(x, pair)
  grid <- set$grid
  names <- names(set$layers)
  if (grid$kind != "array" && !(is.null(x0) && is.null(y0))) {
    argError("`x0` and `y0` are for matrices and arrays: a raster's cells have their coordinates")
  }
  pick <- function(n) {
    m <- set$layers[[n]]
    if (!grid$eastward) m <- m[nrow(m):1, , drop = FALSE]
    if (grid$northDown) m[, ncol(m):1] else m
  }
  velocity <- all(c("u", "v") %in% names)
  comps <- if (velocity) c("u", "v") else c("dx", "dy")
  if (!all(comps %in% names)) argError("`x` has no layers dx and dy (or u and v) to draw")
  if (is.null(layer)) {
    layer <- if (velocity) "speed" else "distance"
    # Gradient velocities have no speed layer: their magnitude is "velocity".
    if (!(layer %in% names) && "velocity" %in% names) layer <- "velocity"
    if (!(layer %in% names)) layer <- NA
  } else if (!is.character(layer) || length(layer) != 1L || !(layer %in% names)) {
    argError("`layer` must be one of the layers of `x` (", paste(names, collapse = ", "),
             "), not ", describe(layer))
  }
  # Units a result lost (or was built without) follow from its grid.
  known <- if (velocity) motionUnits(grid, timeUnit(grid)) else searchUnits(grid)
  unitOf <- function(n) {
    u <- set$units[n]
    if (is.null(u) || is.na(u) || !nzchar(u)) u <- known[n]
    if (is.na(u)) "" else unname(u)
  }
  y <- if (grid$northDown) rev(grid$y) else grid$y
  x <- if (grid$eastward) grid$x else rev(grid$x)
  list(x = if (grid$kind == "array") centres(x0, length(grid$x), "x0") else x,
       y = if (grid$kind == "array") centres(y0, length(y), "y0") else y,
       dx = pick(comps[1]), dy = pick(comps[2]),
       back = if (!is.na(layer)) pick(layer), backName = if (!is.na(layer)) withUnit(layer, unitOf(layer)),
       arrowUnit = unitOf(comps[1]),
       axes = axisLabels(mapUnit(grid), c(!is.null(x0), !is.null(y0))))
}
