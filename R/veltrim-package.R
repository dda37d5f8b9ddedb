#' veltrim: best-matching lag search on gridded series
#'
#' For every cell of a regular grid, veltrim finds which candidate
#' displacement (lag) points to the neighbour whose series best matches the
#' cell's own. Run it on gridded data (climate fields, sea-surface
#' temperature, image stacks) to map where patterns move.
#'
#' The searches are [argmaxLagIndexSqDiff()] (sum of squared differences,
#' compiled) and [argmaxLagIndex()] (any R scoring function).
#'
#' @keywords internal
#' @useDynLib veltrim, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
