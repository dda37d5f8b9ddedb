# How far the motion search reaches: the halo a tile needs, and the
# warning where motion piles up at the edge of the search.

# Cells around a tile on which its cells' motion depends, as a bound: each
# level's steps look a patch for the warp's step and a patch for the
# smoothing, at the level's scale, the coarsest search a patch and the
# radius, the pyramid two cells a level for the blur, and the warp as far
# as the motion reaches; then rounded up to the pyramid's alignment, with
# one alignment more for the cells a window drops to start aligned.
motionHalo <- function(radius, half, levels, refine, validate) {
  scale <- 2^(seq_len(levels) - 1L)
  reach <- ceiling(radius) * 2^(levels - 1L)
  steps <- if (!refine) half + 2 else vapply(seq_len(levels), function(l) {
    stepsAt(l, levels) * (2 * half + 4)
  }, numeric(1))
  halo <- sum(scale * (steps + 6)) + (half + ceiling(radius) + 3) * 2^(levels - 1L) + reach +
    half + 4 + if (validate) 2 else 0
  align <- 2^(levels - 1L)
  as.integer(ceiling(halo / align) * align + align)
}

# Of the cells with motion (cols x rows of a grid of `extents`) far enough
# from the grid's edge that every lag and patch of the search lies inside
# it: those that moved within half a cell (of the coarsest level) of the
# search's reach, where motion longer than the search reaches piles up
# (with refinement, those whose coarsest search ended there: the steps
# after it may take them anywhere), and all of them. Near the grid's edge a
# cell whose match lies outside takes whatever lag fits, often an outer
# one, which says nothing of the reach.
edgeCounts <- function(found, cols, rows, extents, settings) {
  scale <- 2^(settings$levels - 1L)
  margin <- ceiling(lagRadius(settings$lags)) * scale + settings$half
  inside <- function(i, n) i > margin & i <= n - margin
  # The cells away from the grid's edge, as a block of the cells given.
  block <- function(v) {
    dim(v) <- c(length(cols), length(rows))
    v[inside(cols, extents[1]), inside(rows, extents[2]), drop = FALSE]
  }
  moving <- block(!is.na(found$dx))
  far <- if (!is.null(found$atEdge)) found$atEdge else
    sqrt(found$dx^2 + found$dy^2) > (lagRadius(settings$lags) - 0.5) * scale
  c(sum(block(far) & moving), sum(moving))
}

# Warns where, over all pairs, 5 % or more of the cells with motion (away
# from the grid's edge) ended at the edge of the search.
warnAtEdge <- function(edges, radius, levels) {
  share <- if (sum(edges[, 2]) > 0) sum(edges[, 1]) / sum(edges[, 2]) else 0
  if (share >= 0.05) {
    warning(sprintf(paste0(
      "%.0f %% of the cells with motion reached the edge of the search (%s cells at %d ",
      "level%s): the motion may reach further; raise `levels` (each level doubles the ",
      "reach) or `radius`"), 100 * share, format(radius * 2^(levels - 1)),
      levels, if (levels == 1L) "" else "s"), call. = FALSE)
  }
}
