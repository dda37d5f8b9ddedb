# Cells that cannot match (occluded: seen in one frame only, or without
# texture to hold on to) found by a forward-backward check, and filled
# from their neighbours on their own side of the first frame's edges.
# Vectorised over the cells of a frame: every step reads a fixed
# neighbourhood of each cell, so a cell depends only on the cells around
# it (a tile's window gives the whole grid's values where its halo
# reaches).

# The forward-backward check: a cell moved by the forward field (dx, dy)
# lands where the backward field (bx, by, from the later frame to the
# first) should bring it back; where the two do not cancel within
# `tolerance` cells, or the forward motion leaves the grid, or either field
# has no motion, the cell cannot be trusted. The backward field is read at
# the nearest cell of the landing place: a whole-cell gather, as the check
# needs no sub-cell precision.
inconsistentCells <- function(dx, dy, bx, by, tolerance = consistencyTolerance) {
  nx <- nrow(dx)
  ny <- ncol(dx)
  x <- rep(seq_len(nx), ny) + round(as.vector(dx))
  y <- rep(seq_len(ny), each = nx) + round(as.vector(dy))
  outside <- is.na(x) | is.na(y) | x < 1 | x > nx | y < 1 | y > ny
  at <- ifelse(outside, 1L, x + nx * (y - 1))
  ex <- as.vector(dx) + bx[at]
  ey <- as.vector(dy) + by[at]
  bad <- outside | is.na(ex) | is.na(ey) | ex^2 + ey^2 > tolerance^2
  matrix(bad, nx, ny)
}

# Cells whose motion and its return differ by more than this many cells
# are inconsistent: the whole-cell gather's rounding and the steps' error
# stay within it on consistent matches (measured on the motorcycle pair:
# 0.5, 1, 2 and 4 cells filled to 4.91, 4.84, 4.84 and 4.85 cells of
# error).
consistencyTolerance <- 1

# The spacings of the fill's passes, near ones first: a pass reaches twice
# as far as the one before, so that a gap 2 * 63 cells wide fills in six
# passes, its rim from its nearest neighbours.
fillSpacings <- c(1L, 2L, 4L, 8L, 16L, 32L)

# Cells a fill's passes read beyond a cell (the halo it needs): the
# passes' and the box of the first frame's local spread.
fillReach <- function() sum(fillSpacings) + fillSmoothing + spreadBox + 1L

# Cells either side of a cell over which the first frame's spread between
# neighbouring cells is taken (see localSpread()).
spreadBox <- 8L

# Passes at spacing 1 after the fill, over the filled cells only, which
# take out the seams the wider passes leave.
fillSmoothing <- 2L

# The field (dx, dy) with the cells `gone` filled from the others, each
# neighbour weighted by how alike the first frame is there
# (exp(-d^2 / (2 s^2)), d the difference of the first frame's values and s
# `fillContrast` times the frame's local spread between neighbouring
# cells, see localSpread()), so
# that a filled cell takes the motion of its own side of an edge. Each pass
# looks at the eight neighbours `spacing` cells away and fills the cells
# still gone that have any known neighbour; known cells never change. The
# passes after it smooth the filled cells over all their neighbours. Cells
# without motion keep none and give none.
fillField <- function(dx, dy, gone, first) {
  if (!any(gone)) return(list(dx = dx, dy = dy))
  scale <- fillContrast * localSpread(first)
  # Cells without motion (missing, or without variation) keep none, and
  # give none.
  none <- is.na(dx) | is.na(dy)
  gone <- gone & !none
  known <- !gone & !none
  x0 <- dx
  y0 <- dy
  dx[gone | none] <- 0
  dy[gone | none] <- 0
  for (s in fillSpacings) {
    open <- which(gone & !known)
    if (!length(open)) break
    p <- neighbourAverage(dx, dy, known, first, s, scale, open)
    take <- p$weight > 0
    dx[open[take]] <- p$dx[take]
    dy[open[take]] <- p$dy[take]
    known[open[take]] <- TRUE
  }
  # Cells the passes cannot reach keep their own motion.
  open <- which(gone & !known)
  filled <- which(gone & known)
  for (i in seq_len(fillSmoothing)) {
    p <- neighbourAverage(dx, dy, known, first, 1L, scale, filled, self = TRUE)
    dx[filled] <- p$dx
    dy[filled] <- p$dy
  }
  dx[open] <- x0[open]
  dy[open] <- y0[open]
  dx[none] <- NA_real_
  dy[none] <- NA_real_
  list(dx = dx, dy = dy)
}

# Steps of the first frame a few times its local spread apart weigh next
# to nothing: they are edges (measured on the motorcycle pair, 0.25 to 2
# give the same error within 0.1 %).
fillContrast <- 0.5

# The mean absolute difference of the first frame between neighbouring
# cells along x, over the box of 2 spreadBox + 1 cells around each cell:
# the scale of a step within a surface there (a cell's own value is no
# guide to that, and a whole frame's spread would make a tile's fill
# differ from the whole grid's). Where it is 0 or missing, any difference
# is an edge.
localSpread <- function(first) {
  nx <- nrow(first)
  d <- if (nx > 1L) abs(first[c(2:nx, nx - 1L), , drop = FALSE] - first) else first * 0
  present <- !is.na(d)
  d[!present] <- 0
  s <- patchSums(d, spreadBox) / patchSums(present + 0, spreadBox)
  s[!is.finite(s) | s == 0] <- 1e-300
  s
}

# The average of (dx, dy) at the cells `at` (indices in stored order) over
# the `known` cells among the eight at `spacing` cells from each (and the
# cell itself, with `self`), each weighted by the first frame's likeness,
# and the weights' sum. Neighbours beyond the grid weigh nothing. Only the
# cells asked for are gathered: a fill has few cells to fill as a rule.
neighbourAverage <- function(dx, dy, known, first, spacing, scale, at, self = FALSE) {
  nx <- nrow(dx)
  ny <- ncol(dx)
  i <- (at - 1L) %% nx + 1L
  j <- (at - 1L) %/% nx + 1L
  here <- first[at]
  s <- scale[at]
  sx <- sy <- total <- numeric(length(at))
  for (di in c(-1L, 0L, 1L)) for (dj in c(-1L, 0L, 1L)) {
    if (di == 0L && dj == 0L && !self) next
    qi <- i + di * spacing
    qj <- j + dj * spacing
    inside <- which(qi >= 1L & qi <= nx & qj >= 1L & qj <= ny)
    q <- qi[inside] + nx * (qj[inside] - 1L)
    w <- exp(-((first[q] - here[inside]) / s[inside])^2 / 2) * known[q]
    w[is.na(w)] <- 0
    total[inside] <- total[inside] + w
    sx[inside] <- sx[inside] + w * dx[q]
    sy[inside] <- sy[inside] + w * dy[q]
  }
  list(dx = sx / total, dy = sy / total, weight = total)
}

# The motion `found` of the first frame into the later one (vectors dx,
# dy, score in stored cell order) checked against `back`, the later
# frame's motion into the first: its inconsistent cells filled from their
# neighbours (`consistency` "fill", the score kept: that of the match the
# check turned down) or without motion ("remove"). Cells the fill cannot
# reach (further than fillSpacings add up to from any cell that passed)
# keep their own motion.
consistentMotion <- function(found, back, first, consistency) {
  shape <- function(v) matrix(v, nrow(first))
  bad <- inconsistentCells(shape(found$dx), shape(found$dy), shape(back$dx), shape(back$dy))
  bad <- as.vector(bad) & !is.na(found$dx)
  if (consistency == "fill") {
    filled <- fillField(shape(found$dx), shape(found$dy), shape(bad), first)
    found$dx <- as.vector(filled$dx)
    found$dy <- as.vector(filled$dy)
    return(found)
  }
  found$dx[bad] <- NA_real_
  found$dy[bad] <- NA_real_
  found$score[bad] <- NA_real_
  found
}
