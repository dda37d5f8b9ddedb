#' Move a frame along a motion field
#'
#' Moves a frame forward along a motion field from [lagMotion()], step by
#' step (semi-Lagrangian advection): each cell of the next frame takes the
#' value found where it came from, a step of motion back, bilinear between
#' the four cells around that point. Used to extrapolate a sequence (a
#' nowcast of rain, say) and to judge a motion field without ground truth:
#' frame `t` moved along the field of pair `t` should look like frame
#' `t + 1`.
#'
#' Missing values stay missing: a cell whose departure point touches a
#' missing cell, or lies beyond the grid, is `NA`. A departure point within
#' rounding of a cell centre is taken as that centre, so that a field of
#' whole cells per step (in metres per second, say) moves whole cells and
#' keeps the cells at the grid's edge. A cell without motion
#' (`NA` in the field, as for a patch without variation) does not move.
#' The motion is taken at the cell itself, not traced back along the path,
#' which is sound while a step moves less than the scale on which the field
#' changes.
#'
#' @param x The frame to move: a one-layer terra `SpatRaster`, a stars
#'   object with one layer (a third dimension of length 1, or none), or a
#'   matrix `[x, y]` (x east, y north); on the grid of `motion`.
#' @param motion A result of [lagMotion()] on the grid of `x`: one pair's
#'   layers (chosen by `pair`) or a summary.
#' @param steps Number of steps: a whole number of at least 1. One frame is
#'   returned per step.
#' @param by The time of one step in the time unit of `motion`'s velocities
#'   (seconds when the frames carried dates or times; frames otherwise), a
#'   positive number: for the field of frames an hour apart, `by = 3600`
#'   moves a frame an hour per step.
#' @param pair The pair of frames whose field to use, for a `motion` with
#'   several pairs.
#' @return Frames of `x`'s kind, one per step: a `SpatRaster` with one layer
#'   per step (named `name_1`, ... after `x`'s layer, time-stamped `by`
#'   seconds apart when `x` has a time stamp), a stars object with a
#'   dimension `step` (time-stamped likewise), or an array `[x, y, step]`.
#' @examples
#' # A smooth field moving 2 cells east and 1 south per frame.
#' field <- function(x, y) sin(x / 3) * cos(y / 4) + sin((x + y) / 7)
#' frames <- array(0, c(40, 30, 3))
#' for (t in 1:3) frames[, , t] <- outer(1:40 - 2 * t, 1:30 + t, field)
#' motion <- lagMotion(frames[, , 1:2])
#' ahead <- lagAdvect(frames[, , 2], motion, steps = 1)
#' # The third frame, predicted from the second: errors only where the
#' # departure point lies beyond the grid.
#' summary(as.vector(ahead[, , 1] - frames[, , 3]))
#' @export
lagAdvect <- function(x, motion, steps = 1, by = 1, pair = NULL) {
  if (is.matrix(x) && !is.object(x)) x <- array(x, c(dim(x), 1L))
  grid <- gridOf(x, "x", needSeries = FALSE)
  if (length(grid$extents) != 2L) {
    argError("`x` must be one frame on a grid of two axes, not ", length(grid$extents), " axes")
  }
  if (grid$nt != 1L) {
    argError("`x` must be one frame, not ", grid$nt, " layers; pick one, for example x[[k]]")
  }
  if (!isWhole(steps) || steps < 1) {
    argError("`steps` must be a whole number of at least 1, not ", describe(steps))
  }
  if (!is.numeric(by) || length(by) != 1L || !is.finite(by) || by <= 0) {
    argError("`by` must be a positive number (the time of one step, in the time unit of ",
             "`motion`), not ", describe(by))
  }
  field <- tryCatch(pairLayers(motion, pair), veltrim_error_argument = function(e) {
    argError(sub("`x`", "`motion`", conditionMessage(e), fixed = TRUE))
  })
  if (!all(c("u", "v") %in% names(field$layers))) {
    argError("`motion` must be a result of lagMotion(), with layers u and v, not ",
             describe(motion))
  }
  differ <- gridDifference(grid, field$grid, "motion", "x")
  if (!is.null(differ) && differ$what %in% c("cells", "res")) {
    argError("`motion` must be on the grid of `x` (", grid$extents[1], " x ", grid$extents[2],
             " cells of ", format(grid$res[1]), " x ", format(grid$res[2]), "), not ",
             field$grid$extents[1], " x ", field$grid$extents[2], " cells of ",
             format(field$grid$res[1]), " x ", format(field$grid$res[2]))
  }
  if (!is.null(differ)) argError("`motion` must be on the grid of `x`: ", differ$text)
  # The step in stored-axis cells, once the stored axes' directions are
  # undone; no motion, no move.
  dx <- field$layers$u * by / grid$res[1] * if (grid$eastward) 1 else -1
  dy <- field$layers$v * by / grid$res[2] * if (grid$northDown) -1 else 1
  dx[is.na(dx)] <- 0
  dy[is.na(dy)] <- 0
  nx <- grid$extents[1]
  ny <- grid$extents[2]
  px <- onWholeCell(rep(seq_len(nx), ny), as.vector(dx))
  py <- onWholeCell(rep(seq_len(ny), each = nx), as.vector(dy))
  frame <- grid$readLayer(1L)
  out <- vector("list", steps)
  for (k in seq_len(steps)) {
    frame <- matrix(bilinearAt(frame, px, py), nx, ny)
    out[[k]] <- frame
  }
  advectedFrames(x, grid, out, by)
}

# Departure points at - step. A step of whole cells in the units of the
# field (1000 m at 1000 / 60 m/s for 60 s) comes out a few bits off: a
# point within rounding of a cell centre is that centre, or the edge column
# would fall a hair beyond the grid and every missing cell would spread
# into its neighbour by a weight of 1e-16 at each step.
onWholeCell <- function(at, step) {
  p <- at - step
  whole <- round(p)
  near <- abs(p - whole) <= 64 * .Machine$double.eps * (abs(at) + abs(step))
  p[near] <- whole[near]
  p
}

# The moved frames as x's kind.
advectedFrames <- function(x, grid, frames, by) {
  if (is.array(x) && !is.object(x)) {
    return(array(unlist(frames, use.names = FALSE), c(grid$extents, length(frames))))
  }
  name <- names(x)[1]
  stamps <- NULL
  if (inherits(grid$time, "POSIXct")) stamps <- grid$time[1] + by * seq_along(frames)
  if (inherits(grid$time, "Date")) stamps <- grid$time[1] + by / 86400 * seq_along(frames)
  results <- lapply(frames, function(f) stats::setNames(list(as.vector(f)), name))
  grid$buildPairs(results, stamps, along = "step")
}

# Values of matrix m at real positions (px, py) (1-based, first axis
# fastest), bilinear, as a vector; missing beyond the grid. A missing corner
# with a weight above 0 makes the value missing.
bilinearAt <- function(m, px, py) {
  nx <- nrow(m)
  ny <- ncol(m)
  px[!is.na(px) & (px < 1 | px > nx)] <- NA_real_
  py[!is.na(py) & (py < 1 | py > ny)] <- NA_real_
  x0 <- pmin(floor(px), nx - 1L)
  y0 <- pmin(floor(py), ny - 1L)
  fx <- px - x0
  fy <- py - y0
  if (nx == 1L) { x0[] <- 1; fx[] <- 0 }
  if (ny == 1L) { y0[] <- 1; fy[] <- 0 }
  x1 <- pmin(x0 + 1, nx)
  y1 <- pmin(y0 + 1, ny)
  corner <- function(x, y, w) {
    v <- m[x + nx * (y - 1)]
    # A corner of weight 0 adds nothing, even when it is missing.
    ifelse(!is.na(w) & w == 0, 0, w * v)
  }
  corner(x0, y0, (1 - fx) * (1 - fy)) + corner(x1, y0, fx * (1 - fy)) +
    corner(x0, y1, (1 - fx) * fy) + corner(x1, y1, fx * fy)
}
