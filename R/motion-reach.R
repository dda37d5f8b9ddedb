# How far the motion search reaches: the halo a tile needs, and the
# warning where motion piles up at the edge of the search.

# Cells around a tile on which its cells' motion depends, as a bound: each
# level's steps look a patch for the warp's step and a patch for the
# smoothing (below the coarsest level, the wider box of smoothField() at
# every second cell), at the level's scale, the coarsest search a patch and the
# radius, the pyramid two cells a level for the blur, and the warp as far
# as the motion reaches; then rounded up to the pyramid's alignment, with
# one alignment more for the cells a window drops to start aligned.
motionHalo <- function(radius, half, levels, refine, validate, consistency = FALSE,
                       candidates = FALSE) {
  scale <- 2^(seq_len(levels) - 1L)
  reach <- ceiling(radius) * 2^(levels - 1L)
  steps <- if (!refine) half + 2 else vapply(seq_len(levels), function(l) {
    stepsAt(l, levels) * (2 * half + 4) + if (l < levels) 6 * thinBox(half) else 0
  }, numeric(1))
  # With refinement, also the coarsest level's patches whose offset is
  # judged and the regions of three patches that judge it.
  halo <- sum(scale * (steps + 6)) + (half + ceiling(radius) + 3) * 2^(levels - 1L) + reach +
    if (refine) 4 * half * 2^(levels - 1L) else 0
  halo <- halo +
    half + 4 + if (!validate) 0 else if (refine) validationApart(half) + 1 else 2
  # The candidates of the levels above the frames' own (see
  # candidateMotion()).
  if (refine && candidates && levels > 1L) halo <- halo + sum(scale[-1] * candidateReach(half))
  # The forward-backward check reads the motion back where each cell's
  # motion lands (the search's reach, and a cell per step beyond it), and
  # the fill its neighbours out to fillReach().
  if (consistency) halo <- halo + reach + 2 * levels + 2 + fillReach()
  align <- 2^(levels - 1L)
  as.integer(ceiling(halo / align) * align + align)
}

# Of the cells with motion (cols x rows of a grid of `extents`) far enough
# from the grid's edge that every lag and patch of the search lies inside
# it: those that moved within half a cell (of the coarsest level) of the
# search's reach, where motion longer than the search reaches piles up
# (with refinement, those whose coarsest search ended there: the steps
# after it may take them anywhere), all of them, and those the median test
# rejected (with those it removed, so that the three add up over the cells
# that had motion before it), and those whose patch is offset between the
# frames. Near the grid's edge a cell whose match lies
# outside takes whatever lag fits, often an outer one, which says nothing
# of the reach.
edgeCounts <- function(found, cols, rows, extents, settings) {
  scale <- 2^(settings$levels - 1L)
  margin <- ceiling(lagRadius(settings$lags)) * scale + settings$half
  inside <- function(i, n) i > margin & i <= n - margin
  # The cells away from the grid's edge, as a block of the cells given.
  block <- function(v) {
    dim(v) <- c(length(cols), length(rows))
    v[inside(cols, extents[1]), inside(rows, extents[2]), drop = FALSE]
  }
  rejected <- if (is.null(found$rejected)) 0 else block(found$rejected)
  moving <- block(!is.na(found$dx)) | rejected
  far <- if (!is.null(found$flags)) found$flags %% 2L == 1L else
    sqrt(found$dx^2 + found$dy^2) > (lagRadius(settings$lags) - 0.5) * scale
  # Removed vectors have no length to judge.
  far <- !is.na(far) & far
  offset <- if (is.null(found$flags)) 0 else sum(block(found$flags >= 2L) & moving)
  c(sum(block(far) & moving), sum(moving), sum(rejected), offset)
}

# The warnings of a motion search, over all pairs: where 5 % or more of
# the cells with motion (away from the grid's edge) ended at the edge of
# what the search reaches, those vectors are probably too short; where the
# median test rejects 10 % or more of them, the field is mostly noise
# there, whatever replaces them; where the patches of half of them or more
# are offset between the frames (see offsetPatches()) outside the regions
# whose offset the steps fit (see offsetRegions()), and the motion is not
# cut short, the steps take part of the change of brightness for motion. Motion within the reach and a
# field whose neighbours agree give no warning.
warnMotion <- function(counts, radius, levels, validate) {
  moving <- sum(counts[, 2])
  if (moving == 0) return(invisible())
  share <- sum(counts[, 1]) / moving
  if (share >= 0.05) {
    warning(sprintf(paste0(
      "%.0f %% of the cells with motion reached the edge of the search (%s cells: a radius ",
      "of %s at the coarsest of %d level%s), where motion that reaches further piles up, so ",
      "those vectors are probably too short; raise `radius` (the coarsest search then ",
      "reaches further) or `levels` (each level doubles the reach)"), 100 * share,
      format(radius * 2^(levels - 1)), format(radius), levels,
      if (levels == 1L) "" else "s"), call. = FALSE)
  }
  offset <- sum(counts[, 4]) / moving
  # Motion cut short by the search offsets patches too.
  if (share < 0.05 && offset >= offsetWarning) {
    warning(sprintf(paste0(
      "the frames' brightness differs by more than the motion steps follow at %.0f %% of the ",
      "cells with motion (their patches offset from one frame to the next by more than %s of ",
      "their standard deviation), so that part of that difference is taken for motion; ",
      "`brightness = TRUE` or `score = \"correlation\"` match patches standardised to the ",
      "same mean and spread"), 100 * offset, format(offsetShare)), call. = FALSE)
  }
  rejected <- sum(counts[, 3]) / moving
  if (validate != "none" && rejected >= 0.1) {
    warning(sprintf(paste0(
      "%.0f %% of the vectors disagreed with their neighbours and were %s by the median ",
      "test: a field this irregular is mostly noise; a larger `patch` averages each vector ",
      "over more cells, and a smaller `step` keeps the frames of a pair more alike"),
      100 * rejected, if (validate == "remove") "removed" else "replaced"), call. = FALSE)
  }
  invisible()
}

# Half the cells with motion: on hurricaneRain, where the rain grows and
# decays, 2 % of them have offset patches.
offsetWarning <- 0.5
