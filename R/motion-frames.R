# What the frames of a motion search allow: a radius within the grid, and
# frames that carry no motion (constant, or without values).

# A lag longer than the coarsest level's longer side leaves the grid from
# every cell: it only costs time (the lags grow with the square of the
# radius, and each is scored at every cell) and memory.
checkMotionRadius <- function(radius, extents, levels) {
  coarse <- ceiling(extents / 2^(levels - 1L))
  if (radius <= max(coarse)) return(invisible(radius))
  at <- if (levels == 1L) "the grid's longer side" else
    sprintf("the longer side of the coarsest of the pyramid's %d levels, %s cells", levels,
            paste(coarse, collapse = " x "))
  argError("`radius` must be at most ", max(coarse), " cells (", at, "), not ", describe(radius),
           ": a lag further than that leaves the grid from every cell; give radius = ",
           max(coarse), " or less", if (levels > 1L) " (motion then reaches radius * 2^(levels - 1) cells)")
}

# The least and greatest value of a frame (Inf and -Inf without values).
frameRange <- function(f) {
  c(suppressWarnings(min(f, na.rm = TRUE)), suppressWarnings(max(f, na.rm = TRUE)))
}

# Ranges of frames [frame, 2] as frames are read: NA for a frame not (yet)
# read, which no pair may need (frame 2 of 3 two frames apart).
unreadRanges <- function(nf) matrix(NA_real_, nf, 2L)

# The ranges of frames seen in parts (tiles), joined.
joinRanges <- function(a, b) {
  cbind(pmin(a[, 1], b[, 1], na.rm = TRUE), pmax(a[, 2], b[, 2], na.rm = TRUE))
}

# Frames without values or without variation (of those read: NA ranges
# are frames no pair needs) have no motion to find: the pairs with them
# come out missing (or, for a constant later frame, as ties drawn among
# lags that all fit), which deserves a word.
warnFlatFrames <- function(ranges, step) {
  empty <- which(ranges[, 1] > ranges[, 2])
  flat <- which(ranges[, 1] == ranges[, 2])
  if (!length(empty) && !length(flat)) return(invisible())
  nf <- nrow(ranges)
  pairs <- sort(unique(c(empty, flat, empty - step, flat - step)))
  pairs <- pairs[pairs >= 1L & pairs <= nf - step]
  says <- c(if (length(empty)) paste0("frame", plural(empty), " of `frames` ",
                                      if (length(empty) == 1L) "has" else "have", " no values"),
            if (length(flat)) paste0("frame", plural(flat), " of `frames` ",
                                     if (length(flat) == 1L) "is" else "are",
                                     " constant (no variation)"))
  warning(paste(says, collapse = " and "), ": pair", plural(pairs),
          " can show no motion (their vectors are missing, or drawn among lags that all fit ",
          "equally well)", call. = FALSE)
}
