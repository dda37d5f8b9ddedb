#' veltrim: best-matching lag search on gridded series
#'
#' For every cell of a regular grid, veltrim finds which candidate
#' displacement (lag) points to the neighbour whose series best matches the
#' cell's own. Run it on gridded data (climate fields, sea-surface
#' temperature, image stacks) to map where patterns move.
#'
#' * [argmaxLagIndexSqDiff()] scores lags by the sum of squared differences
#'   (compiled); [argmaxLagIndex()] by any R function.
#' * [lagTable()] builds neighbourhoods; [lagDisplacement()] turns results
#'   into displacements, directions and lengths; [plotLagField()] draws them.
#' * [hurricaneRain] and [monthlyTemperature] are real gridded data to try it
#'   on; `vignette("veltrim")` walks through both.
#'
#' @section Data from terra and stars:
#' The searches take a plain array `[axis 1, axis 2, ..., series]`. Spatial
#' packages store rasters in other orders, and a wrong order swaps axes
#' without any error, so convert explicitly.
#'
#' *terra*: `terra::as.array(r)` of a `SpatRaster` gives `[row, column,
#' layer]` with row 1 at the top (north). For `[x, y, layer]` with `y`
#' growing northwards (as [graphics::image()] and [plotLagField()] draw it):
#' \preformatted{a <- terra::as.array(r)
#' z <- aperm(a, c(2, 1, 3))[, dim(a)[1]:1, ]}
#' A lag `c(1, 0)` is then one column east, `c(0, 1)` one row north, and
#' `terra::res(r)` gives the cell sizes for `lagDisplacement(cellSize = )`.
#'
#' *stars*: the attribute array `s[[1]]` is already `[x, y, time]`, but `y`
#' usually runs north to south (a negative `delta`):
#' \preformatted{z <- s[[1]]
#' if (stars::st_dimensions(s)$y$delta < 0) z <- z[, dim(z)[2]:1, ]}
#'
#' @keywords internal
#' @useDynLib veltrim, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
