# Candidate motions between the levels of the pyramid (lagMotion's
# `candidates`): each level's field above the frames' own is compared,
# cell by cell, with the motions of the cells one and two patches away
# along each axis, by the patch's squared differences against the later
# frame warped by each, and the best kept. Where the coarse search took a
# lookalike (a wall, a repeated pattern, a surface beside a depth edge), a
# neighbour's motion often matches and spreads by up to three patches a
# level; where the field already matches best, nothing changes. Each
# candidate is one whole-frame warp and one patch sum; there are no draws,
# so R's random stream is left as it is.
#
# Measured on the stereo pairs of bench/motion-peers.R: motorcycle's error
# from 4.98 to 3.31 cells, Aloe's from 26.8 to 10.5 (DIS 2.59 and 11.6),
# at 0.34 s more per 1000 x 1000 pair (0.66 s). Only from the third level
# up, 3.87 and 11.3, still 0.08 to 0.13 s more; candidates one patch away
# only, 3.57 and 16.4. Either is too slow for the defaults.

# The candidates' distances, in patches.
candidateApart <- c(1L, 2L)

# The field (dx, dy) of a level (`first`, `later` its frames) with each
# cell's motion replaced by the best-matching of its neighbours' (see
# candidateMoves()) where that matches strictly better; ties keep the
# field's own, then the earlier candidate. `standardised` compares the
# frames standardised over each patch (as the level's steps saw them).
candidateMotion <- function(first, later, dx, dy, half, standardised = FALSE) {
  if (standardised) {
    first <- standardiseLocally(first, half)
    later <- standardiseLocally(later, half)
  }
  fine <- upsampleFrame(later)
  missing <- anyNA(fine)
  cols <- seq_len(ncol(first))
  fit <- function(ux, uy) {
    warped <- matrix(warpCells(fine, cols, ux, uy, TRUE, missing), nrow(first))
    s <- warpScore(first, warped, half, "sqdiff")
    s[is.na(s)] <- Inf
    s
  }
  best <- fit(dx, dy)
  for (move in candidateMoves(half)) {
    cx <- shiftedField(dx, move)
    cy <- shiftedField(dy, move)
    s <- fit(cx, cy)
    better <- s < best
    dx[better] <- cx[better]
    dy[better] <- cy[better]
    best[better] <- s[better]
  }
  list(dx = dx, dy = dy)
}

# Where the candidates come from: cells one and two patches away along
# each axis, as (x, y) offsets. Each is taken from the field as the ones
# before left it, over the whole frame at once, so that a motion can travel
# up to three patches along an axis in one level (see candidateReach()).
candidateMoves <- function(half) {
  moves <- lapply(candidateApart * (2L * half + 1L), function(a) {
    list(c(a, 0L), c(-a, 0L), c(0L, a), c(0L, -a))
  })
  unlist(moves, recursive = FALSE)
}

# The field m as seen from `move` = (i, j) cells along each axis: each cell
# takes the value of the cell that far from it, the nearest on the frame
# beyond its edge.
shiftedField <- function(m, move) {
  i <- pmin(pmax(seq_len(nrow(m)) + move[1], 1L), nrow(m))
  j <- pmin(pmax(seq_len(ncol(m)) + move[2], 1L), ncol(m))
  m[i, j, drop = FALSE]
}

# Cells a level's candidates look across, at that level: the moves along
# an axis one after another, and the patch and warp of the last score.
candidateReach <- function(half) sum(candidateApart) * (2L * half + 1L) + half + 2L
