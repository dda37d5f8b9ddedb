#' veltrim: best-matching lag search on gridded series
#'
#' For every cell of a regular grid, veltrim finds which candidate
#' displacement (lag) points to the neighbour whose series best matches the
#' cell's own. Run it on gridded data (climate fields, sea-surface
#' temperature, image stacks) to map where patterns move.
#'
#' * [lagSearch()] takes a terra `SpatRaster`, a stars object or an array
#'   and returns the best lag of every cell as layers of the same kind, in
#'   map units: the displacement, its distance along the ground and bearing,
#'   and the score. Large rasters are searched in tiles on the future plan
#'   you choose, and can be written to a file.
#' * [lagMotion()] follows patterns from one frame to the next (block
#'   matching) and gives velocity fields.
#' * [argmaxLagIndexSqDiff()] and [argmaxLagIndex()] are the searches
#'   underneath, on plain arrays `[axis 1, ..., series]`: the built-in sum of
#'   squared differences (compiled), or any R function as the score.
#' * [lagTable()] builds neighbourhoods; [lagDisplacement()] turns lag
#'   indices into displacements; [plotLagField()] draws results as arrows.
#' * [hurricaneRain] and [monthlyTemperature] are real gridded data to try it
#'   on; `vignette("veltrim")` walks through both.
#'
#' @section Rasters:
#' [lagSearch()] and [lagMotion()] read terra and stars rasters themselves,
#' in the order they store their cells, and take lag tables whose columns
#' point east and north whatever that order is; there is no need to convert
#' them to arrays. Results carry the units of their layers:
#' `terra::units()` for a `SpatRaster`, an attribute `"units"` for stars
#' objects and arrays.
#'
#' @section Errors:
#' An argument that cannot be used (a wrong type, a value out of range, a
#' lag table that does not fit the grid, a scoring function that returns the
#' wrong number of scores) stops the call with an error of class
#' `"veltrim_error_argument"` (then `"error"` and `"condition"`) whose
#' message names the argument, says what was given and what is allowed. Catch
#' it apart from other failures with
#' `tryCatch(..., veltrim_error_argument = function(e) ...)`. Errors that the
#' compiled routines raise themselves (such as a lag too long for the grid)
#' carry Rcpp's classes instead, and an error in your own scoring function
#' reaches you unchanged.
#'
#' @keywords internal
#' @useDynLib veltrim, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
