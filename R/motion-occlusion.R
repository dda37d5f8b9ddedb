# Cells that cannot match (occluded: seen in one frame only, or without
# texture to hold on to) found by a forward-backward check, and filled
# from their neighbours on their own side of the first frame's edges.
# Whole frames only: every pass is a fixed set of shifted whole-frame
# operations, so a cell depends only on the cells around it (a tile's
# window gives the whole grid's values where its halo reaches).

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
# are inconsistent: a cell of motion, the whole-cell gather's rounding
# and the steps' error together stay within it on consistent matches.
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
    if (!any(gone & !known)) break
    p <- neighbourAverage(dx, dy, known, first, s, scale)
    take <- gone & !known & p$weight > 0
    dx[take] <- p$dx[take]
    dy[take] <- p$dy[take]
    known <- known | take
  }
  for (i in seq_len(fillSmoothing)) {
    p <- neighbourAverage(dx, dy, known, first, 1L, scale, self = TRUE)
    take <- gone & known & p$weight > 0
    dx[take] <- p$dx[take]
    dy[take] <- p$dy[take]
  }
  # Cells the passes cannot reach keep their own motion, and those without
  # any their none.
  kept <- gone & !known
  dx[kept] <- x0[kept]
  dy[kept] <- y0[kept]
  dx[none] <- NA_real_
  dy[none] <- NA_real_
  list(dx = dx, dy = dy)
}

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

# The average of (dx, dy) over the `known` cells among the eight at
# `spacing` cells from each cell (and the cell itself, with `self`), each
# weighted by the first frame's likeness, and the weights' sum. Neighbours
# beyond the grid weigh nothing.
neighbourAverage <- function(dx, dy, known, first, spacing, scale, self = FALSE) {
  nx <- nrow(dx)
  ny <- ncol(dx)
  sx <- sy <- total <- matrix(0, nx, ny)
  offsets <- expand.grid(i = c(-1L, 0L, 1L), j = c(-1L, 0L, 1L))
  if (!self) offsets <- offsets[offsets$i != 0L | offsets$j != 0L, ]
  for (k in seq_len(nrow(offsets))) {
    i <- offsets$i[k] * spacing
    j <- offsets$j[k] * spacing
    rows <- seq_len(nx) + i
    cols <- seq_len(ny) + j
    r <- rows >= 1L & rows <= nx
    c <- cols >= 1L & cols <= ny
    if (!any(r) || !any(c)) next
    to <- list(which(r), which(c))
    from <- list(rows[r], cols[c])
    d <- (first[to[[1]], to[[2]], drop = FALSE] - first[from[[1]], from[[2]], drop = FALSE]) /
      scale[to[[1]], to[[2]], drop = FALSE]
    w <- exp(-d^2 / 2) * known[from[[1]], from[[2]], drop = FALSE]
    w[is.na(w)] <- 0
    total[to[[1]], to[[2]]] <- total[to[[1]], to[[2]]] + w
    sx[to[[1]], to[[2]]] <- sx[to[[1]], to[[2]]] + w * dx[from[[1]], from[[2]], drop = FALSE]
    sy[to[[1]], to[[2]]] <- sy[to[[1]], to[[2]]] + w * dy[from[[1]], from[[2]], drop = FALSE]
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
