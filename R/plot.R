#' Plot a two-axis search result as a direction field
#'
#' Draws arrows over an image: one arrow per cell of a thinned grid, from the
#' cell towards the displacement it stands for. Base graphics only.
#'
#' The first grid axis runs left to right and the second bottom to top, as
#' [graphics::image()] draws a matrix: an array indexed `[x, y]` with `y`
#' growing northwards comes out with north up (see the package help,
#' [veltrim], for arrays made from terra and stars objects).
#'
#' @param x Either a matrix of best lag indices as [argmaxLagIndexSqDiff()]
#'   returns it (give `lags` too), or an array of displacements with extents
#'   `c(nx, ny, 2)`, as [lagDisplacement()] returns it for two axes (or an
#'   average of such arrays).
#' @param lags The lag table of the search, when `x` holds lag indices.
#' @param background A matrix the size of the grid to draw underneath (for
#'   example the field's mean); by default the arrows' lengths.
#' @param thin Draw an arrow at every `thin`-th cell along each axis; by
#'   default about 25 arrows along the longer axis.
#' @param scale Arrow length in cells per unit of displacement; by default the
#'   longest arrow spans `thin` cells.
#' @param col Colours of the background image.
#' @param arrowCol Colour of the arrows.
#' @param ... Further arguments to [graphics::image()], such as `main`,
#'   `xlab` or `asp`.
#' @return Invisibly, a data frame of the arrows drawn: cell coordinates `x`,
#'   `y` and displacements `dx`, `dy`.
#' @examples
#' data(monthlyTemperature)
#' tas <- monthlyTemperature$tas
#' lags <- lagTable("queen")
#' best <- argmaxLagIndexSqDiff(tas, lags)
#' plotLagField(best, lags, background = apply(tas, 1:2, mean),
#'              main = "Most similar neighbour, 1999 monthly temperature")
#' @importFrom grDevices hcl.colors
#' @importFrom graphics arrows image points
#' @export
plotLagField <- function(x, lags = NULL, background = NULL, thin = NULL, scale = NULL,
                         col = grDevices::hcl.colors(32, "YlGnBu", rev = TRUE),
                         arrowCol = "black", ...) {
  if (is.matrix(x) && !is.null(lags)) {
    disp <- lagDisplacement(x, lags)
    if (dim(disp)[3] < 2L) argError("`lags` must have two columns for a direction field")
    disp <- disp[, , 1:2, drop = FALSE]
  } else if (is.array(x) && length(dim(x)) == 3L && dim(x)[3] == 2L && is.numeric(x)) {
    disp <- x
  } else {
    argError("`x` must be a matrix of lag indices (with `lags`) or an array of ",
             "displacements with extents c(nx, ny, 2), not ", describe(x))
  }
  nx <- dim(disp)[1]
  ny <- dim(disp)[2]
  dx <- disp[, , 1]
  dy <- disp[, , 2]
  len <- sqrt(dx^2 + dy^2)
  if (is.null(background)) background <- len
  if (!is.matrix(background) || !identical(dim(background), c(nx, ny))) {
    argError("`background` must be a matrix with the grid's extents ", nx, " x ", ny)
  }
  if (is.null(thin)) thin <- max(1L, round(max(nx, ny) / 25))
  keepX <- seq(1L, nx, by = thin)
  keepY <- seq(1L, ny, by = thin)
  grid <- expand.grid(x = keepX, y = keepY)
  arrowsAt <- data.frame(x = grid$x, y = grid$y,
                         dx = dx[cbind(grid$x, grid$y)], dy = dy[cbind(grid$x, grid$y)])
  arrowsAt <- arrowsAt[!is.na(arrowsAt$dx) & !is.na(arrowsAt$dy), , drop = FALSE]
  if (is.null(scale)) {
    longest <- suppressWarnings(max(sqrt(arrowsAt$dx^2 + arrowsAt$dy^2)))
    scale <- if (is.finite(longest) && longest > 0) 0.9 * thin / longest else 1
  }
  graphics::image(seq_len(nx), seq_len(ny), background, col = col, ...)
  moving <- arrowsAt$dx != 0 | arrowsAt$dy != 0
  with(arrowsAt[moving, , drop = FALSE],
       graphics::arrows(x, y, x + scale * dx, y + scale * dy, length = 0.04, col = arrowCol))
  with(arrowsAt[!moving, , drop = FALSE], graphics::points(x, y, pch = 20, cex = 0.3, col = arrowCol))
  invisible(arrowsAt)
}
