#' Lag tables of common neighbourhoods
#'
#' Builds a lag table for [argmaxLagIndexSqDiff()] and [argmaxLagIndex()]:
#' one row per integer displacement, one column per grid axis.
#'
#' * `"queen"`: the `3^axes - 1` neighbours that differ by at most one cell
#'   on every axis (8 on two axes);
#' * `"rook"`: the `2 * axes` neighbours one cell away along a single axis;
#' * `"square"`: every displacement with at most `radius` cells on every axis;
#' * `"disc"`: every displacement whose Euclidean length is at most `radius`.
#'
#' Rows come in a fixed order: that of [expand.grid()] over
#' `-radius:radius` on every axis, first axis fastest, keeping the rows that
#' belong to the shape. The zero lag is left out unless `zero = TRUE`. The
#' order matters, since ties between lags are broken at random among rows
#' and results report row numbers.
#'
#' @param shape One of `"queen"`, `"rook"`, `"square"` or `"disc"`.
#' @param radius The reach in cells. For `"square"` a non-negative whole
#'   number, for `"disc"` any non-negative number. `"queen"` and `"rook"`
#'   reach one cell: their `radius` must be 1 (a wider queen is a
#'   `"square"`), and any other value is an error rather than ignored.
#' @param axes Number of grid axes (columns of the table).
#' @param zero Keep the zero lag (the cell itself)?
#' @return A numeric matrix with `axes` columns, named `d1`, `d2`, ... .
#' @examples
#' lagTable("queen")
#' lagTable("rook", axes = 3)
#' nrow(lagTable("disc", radius = 2.5))
#' # Motion between consecutive frames of an x, y, time array: treat time as a
#' # third grid axis with a series of length 1, and look one frame ahead.
#' motionLags <- cbind(lagTable("square", radius = 2), d3 = 1)
#' head(motionLags)
#' @export
lagTable <- function(shape = c("queen", "rook", "square", "disc"), radius = 1,
                     axes = 2L, zero = FALSE) {
  shape <- matchChoice(shape, c("queen", "rook", "square", "disc"), "shape")
  if (!is.numeric(axes) || length(axes) != 1L || is.na(axes) || axes < 1 ||
      axes != round(axes)) {
    argError("`axes` must be a whole number of at least 1, not ", describe(axes))
  }
  checkRadius(radius)
  checkFlag(zero, "zero")
  if (shape %in% c("queen", "rook") && radius != 1) {
    argError("`radius` must be 1 for shape = \"", shape, "\", whose reach is one cell, not ",
             describe(radius), "; for a wider neighbourhood use shape = \"square\" or \"disc\"")
  }
  if (shape == "square" && radius != round(radius)) {
    argError("`radius` must be a whole number for shape = \"square\", not ", describe(radius),
             "; for a fractional reach use shape = \"disc\"")
  }
  reach <- floor(radius)
  grid <- as.matrix(expand.grid(rep(list(-reach:reach), axes), KEEP.OUT.ATTRS = FALSE))
  keep <- switch(shape,
    queen = ,
    square = rep(TRUE, nrow(grid)),
    rook = rowSums(abs(grid)) <= 1,
    disc = rowSums(grid^2) <= radius^2
  )
  if (!zero) keep <- keep & rowSums(abs(grid)) > 0
  lags <- grid[keep, , drop = FALSE]
  storage.mode(lags) <- "double"
  dimnames(lags) <- list(NULL, paste0("d", seq_len(axes)))
  lags
}

#' Displacements of a search result
#'
#' Turns the best lag indices that [argmaxLagIndexSqDiff()] or
#' [argmaxLagIndex()] return into the displacements they stand for: the
#' whole-cell steps the search compared, each entry of `lags` rounded to the
#' nearest cell, halves away from zero (a lag of 1.4 is a step of 1, -0.6 one
#' of -1), as [lagSearch()] reports them.
#'
#' @param index An integer array of best lag indices, as the searches return.
#' @param lags The lag table the search used.
#' @param cellSize Size of a cell along each column of `lags`, in map units
#'   (recycled): displacements are multiplied by it.
#' @param what `"components"` gives one slice per column of `lags`;
#'   `"polar"`, for two-axis lags only, gives a slice `angle` (radians,
#'   counter-clockwise from the first axis towards the second, as [atan2()]
#'   gives it) and a slice `length`.
#' @return An array with the extents of `index` and one more: one slice per
#'   component (named after the columns of `lags`, or `d1`, `d2`, ...) or the
#'   two polar slices. Cells that are `NA` in `index` are `NA` in every slice.
#' @examples
#' lags <- lagTable("queen")
#' index <- matrix(c(NA, 1L, 8L, 5L), 2, 2)
#' lagDisplacement(index, lags)
#' lagDisplacement(index, lags, cellSize = c(1000, 1000), what = "polar")
#' @export
lagDisplacement <- function(index, lags, cellSize = 1, what = c("components", "polar")) {
  what <- matchChoice(what, c("components", "polar"), "what")
  lags <- checkLagTable(lags, 0L)
  if (!is.numeric(index) || any(index[!is.na(index)] < 1) ||
      any(index[!is.na(index)] > nrow(lags)) ||
      any(index[!is.na(index)] != round(index[!is.na(index)]))) {
    argError("`index` must hold row numbers of `lags` (1 to ", nrow(lags),
             ") or NA, as the searches return them")
  }
  if (!is.numeric(cellSize) || length(cellSize) < 1L || any(!is.finite(cellSize))) {
    argError("`cellSize` must be finite numbers, one per column of `lags` (recycled)")
  }
  extents <- if (is.null(dim(index))) length(index) else dim(index)
  W <- ncol(lags)
  scale <- rep_len(cellSize, W)
  # The whole-cell steps the search compared, not the raw table entries.
  steps <- roundSteps(lags)
  comps <- lapply(seq_len(W), function(k) array(steps[index, k] * scale[k], extents))
  if (what == "polar") {
    if (W != 2L) argError("`what = \"polar\"` needs a lag table with two columns, not ", W)
    slices <- list(angle = atan2(comps[[2L]], comps[[1L]]),
                   length = sqrt(comps[[1L]]^2 + comps[[2L]]^2))
  } else {
    slices <- comps
    names(slices) <- if (is.null(colnames(lags))) paste0("d", seq_len(W)) else colnames(lags)
  }
  out <- array(unlist(slices, use.names = FALSE), c(extents, length(slices)))
  dimnames(out) <- c(rep(list(NULL), length(extents)), list(names(slices)))
  out
}
