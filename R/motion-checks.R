# The checks of lagMotion()'s arguments on the frames' grid, and what the
# defaults decide from it: the pyramid's levels, the coarsest search's
# reach (`radius`) and the lag it keeps unless a further one matches far
# better (`near`), and the frames' times in seconds.
checkMotionArgs <- function(grid, radius, patch, step, refine, brightness, spacing, levels) {
  if (length(grid$extents) != 2L) {
    argError("`frames` must have two grid axes and a frame axis, not ", length(grid$extents),
             " grid axes")
  }
  if (any(grid$extents < 1L)) {
    argError("`frames` has no cells: its grid is ", paste(grid$extents, collapse = " x "), " cells")
  }
  nf <- grid$nt
  if (nf < 2L) argError("`frames` must hold at least two frames, not ", nf)
  # A radius below 1 searches the zero lag alone: every cell would "move" by
  # the refinement's artefacts only.
  checkRadius(radius, 1, "cells; the search needs at least the four nearest neighbours")
  # One cell has no variation, and a patch without variation no motion.
  if (!isWhole(patch) || patch < 3 || patch %% 2 != 1) {
    argError("`patch` must be an odd whole number of at least 3 (a patch of one cell has no ",
             "variation, so no motion), not ", describe(patch))
  }
  if (!isWhole(step) || step < 1 || step >= nf) {
    argError("`step` must be a whole number from 1 to ", nf - 1L,
             " (frames hold ", nf, "), not ", describe(step))
  }
  checkFlag(refine, "refine")
  checkFlag(brightness, "brightness")
  # At most the shorter axis: the first vector along each axis then lies on
  # the grid, in the middle of its first `spacing` cells.
  if (!isWhole(spacing) || spacing < 1 || spacing > min(grid$extents)) {
    argError("`spacing` must be a whole number from 1 to ", min(grid$extents), " (cells between ",
             "the vectors of the result along each axis, at most the grid's shorter side), not ",
             describe(spacing))
  }
  half <- as.integer(patch %/% 2L)
  # The coarsest search keeps a lag this near unless one further off (to
  # `radius`, widened by default) matches far better or it lies at the edge.
  near <- radius
  if (is.null(levels)) {
    levels <- if (refine) defaultLevels(grid$extents, half) else 1L
    if (refine) radius <- defaultRadius(grid$extents, radius, levels)
  } else if (!isWhole(levels) || levels < 1 || levels > 6) {
    argError("`levels` must be a whole number from 1 to 6 (levels of the image pyramid), not ",
             describe(levels))
  } else if (levels > 1 && !refine) {
    # Whole-cell matching compares rigid patches; the warp that carries the
    # coarser levels' motion down bends them, and cells whose patches it
    # tears pick wrong lags.
    argError("`levels` above 1 needs `refine = TRUE`; for whole-cell motion reaching further, ",
             "raise `radius`")
  }
  levels <- as.integer(levels)
  checkMotionRadius(near, grid$extents, levels)
  seconds <- timeScale(grid)$values
  if (!is.null(seconds)) {
    if (anyNA(seconds)) {
      argError("the time stamps of `frames` must be increasing, but layer",
               plural(which(is.na(seconds))), " ha", if (sum(is.na(seconds)) == 1L) "s" else "ve",
               " none; set them all (terra::time()) or remove them")
    }
    if (any(diff(seconds) <= 0)) {
      at <- which(diff(seconds) <= 0)
      argError("the time stamps of `frames` must be increasing, but layer",
               plural(at + 1L), " ", if (length(at) == 1L) "does" else "do",
               " not come after the one before; order the frames by time, for example ",
               "x[[order(terra::time(x))]] for a SpatRaster")
    }
  }
  # Checked last, so that a default patch on a small grid does not hide
  # what else is wrong.
  if (patch > max(grid$extents)) {
    argError("`patch` must be at most the grid's longer side (", max(grid$extents), " cells; ",
             "`frames` is ", paste(grid$extents, collapse = " x "), " cells), not ", patch,
             ": a larger patch holds the whole grid, and copies of its edges, at every cell")
  }
  list(half = half, near = near, radius = radius, levels = levels, seconds = seconds)
}
