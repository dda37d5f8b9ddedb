#' Trajectory classes as a ggplot2 layer
#'
#' Draws a result of [trajectoryClasses()] as a raster layer of ggplot2,
#' with the colours and the customary order of the classes that
#' [plotTrajectoryClasses()] uses, composable with layers, scales and
#' themes of one's own. Cells without a class are left out.
#'
#' As for [geom_lagfield()], rasters with a CRS are drawn in
#' [ggplot2::coord_sf()] in that CRS (a coordinate system added later takes
#' its place), and plain arrays in cells.
#'
#' @param x A result of [trajectoryClasses()].
#' @param col Colours of the nine classes, in their order; by default those
#'   of [plotTrajectoryClasses()].
#' @param drop Leave out of the legend the classes that no cell has? By
#'   default all nine are listed, so that maps side by side share one key.
#' @param coord Add a [ggplot2::coord_sf()] in the raster's CRS, where it
#'   has one?
#' @return A list of ggplot2 layers and scales, to add to
#'   [ggplot2::ggplot()].
#' @seealso [plotTrajectoryClasses()] for the same map in base graphics.
#' @examples
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   # Velocities converging on the middle column: east in the west half,
#'   # west in the east half.
#'   u <- matrix(c(rep(0.5, 4), rep(-0.5, 4)), 8, 6)
#'   field <- array(c(u, 0 * u), c(8, 6, 2), dimnames = list(NULL, NULL, c("u", "v")))
#'   classes <- trajectoryClasses(field, years = 20, nonMoving = 1, slowMoving = 2)
#'   print(ggplot2::ggplot() + geom_trajectoryclasses(classes, drop = TRUE))
#' }
#' @export
geom_trajectoryclasses <- function(x, col = NULL, drop = FALSE, coord = TRUE) {
  needGgplot2()
  map <- classMap(x)
  col <- classColours(col)
  checkFlag(drop, "drop")
  grid <- map$grid
  cells <- expand.grid(x = grid$x, y = grid$y)
  cells$class <- factor(trajectoryClassNames[as.vector(map$codes)], levels = trajectoryClassNames)
  cells <- cells[!is.na(cells$class), , drop = FALSE]
  out <- list(
    ggplot2::geom_raster(aesOf(x = "x", y = "y", fill = "class"), data = cells, inherit.aes = FALSE),
    ggplot2::scale_fill_manual(values = stats::setNames(col, trajectoryClassNames),
                               limits = if (!drop) trajectoryClassNames, drop = drop,
                               name = "class"))
  wkt <- if (inherits(x, c("SpatRaster", "stars"))) grid$wkt else ""
  c(out, coordLayers(wkt, coord, axisLabels(mapUnit(grid))))
}
