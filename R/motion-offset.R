# Changes of brightness between the frames of a pair: the patches of the
# coarsest level offset from one frame to the next, and the regions of
# them whose offset the finer levels' steps fit.

# Cells whose patch in the warped later frame is offset from the first
# frame's by more than offsetShare of the first frame's standard deviation
# over the patch, the offset making up most of their differences (where
# the patches do not match, their differences have a mean too): the
# frames' brightness differs there by more than the steps, which take the
# differences as they are, can follow.
offsetPatches <- function(system, first, warped, half) {
  d <- warped - first
  d[is.na(d)] <- 0
  shift <- patchSums(d, half, edge = FALSE)^2 / system$n
  shift > offsetShare^2 * system$saa & 2 * shift > patchSums(d^2, half, edge = FALSE)
}

# An eighth of the patch's standard deviation: an offset of an eighth of
# the frames' standard deviation offsets nearly all their patches by more
# (and moved a sub-cell shift by 0.15 cells before the steps fitted it,
# measured on smooth random fields); on hurricaneRain 2 % of the patches
# are offset so.
offsetShare <- 0.12

# The cells of the coarsest level in regions whose patches are nearly all
# offset between the frames (`offset`, see offsetPatches()): 90 % of those
# within three patches. A change of the sensor's gain or offset offsets
# every patch, rain that grows and decays only some (on hurricaneRain none
# is in such a region), and the finer levels' steps fit each such cell's
# offset (measured: an offset of half the frames' standard deviation
# leaves 0.001 cells of error so, 0.75 without).
# NULL where there are none.
offsetRegions <- function(offset, half) {
  box <- 3L * half
  follow <- patchSums(offset + 0, box) >= 0.9 * (2 * box + 1)^2
  if (any(follow)) follow
}

# A coarse mask on the cells of a finer level of `size` (nx, ny): each
# cell takes its coarse cell's value.
widen <- function(mask, size) {
  while (nrow(mask) < size[1] || ncol(mask) < size[2]) {
    mask <- mask[rep(seq_len(nrow(mask)), each = 2L), rep(seq_len(ncol(mask)), each = 2L),
                 drop = FALSE]
  }
  mask[seq_len(size[1]), seq_len(size[2]), drop = FALSE]
}
