# The counting path of trajectoryCounts() and trajectoryClasses(): the
# steps of traceTrajectories() with the same arithmetic, so the same cells
# to the bit, keeping only what the counts need. What depends on a cell
# alone is looked up once per cell; the trajectories that end wait in a
# cell of their own (the park, whose velocity is zero) until one in twenty
# have ended, instead of every vector being cut at every step; and the
# passes are tallied from each step's cells.

# Per framed cell (see framedCells()) and the park after them: velocity
# (u, w), the border each axis's velocity points at (bx, by; Inf where it
# is zero, so that the time to it is Inf, as in crossCell()), the sign of
# the velocity (1 where it is zero) and the border times it (for a clamp
# towards the border), the step to the cell beyond each border (dx, dy),
# and what lies there (kind, the park's below any code).
tallyCells <- function(field) {
  framed <- framedCells(field)
  wide <- framed$wide
  n <- framed$nframed
  f <- seq_len(n) - 1
  # A zero velocity is +0, so that the time to the border is Inf and not
  # -Inf.
  u <- c(framed$cu, 0) + 0
  w <- c(framed$cv, 0) + 0
  flat <- function(v) is.na(v) | v == 0
  bx <- c(f %% wide - (framed$cu < 0), Inf)
  by <- c(f %/% wide - (framed$cv < 0), Inf)
  bx[flat(u)] <- Inf
  by[flat(w)] <- Inf
  sx <- 1 - 2 * (!is.na(u) & u < 0)
  sy <- 1 - 2 * (!is.na(w) & w < 0)
  dx <- as.integer(sign(u))
  dy <- as.integer(sign(w)) * as.integer(wide)
  dx[is.na(dx)] <- 0L
  dy[is.na(dy)] <- 0L
  list(wide = wide, inner = framed$inner, park = n + 1L, u = u, w = w, bx = bx, by = by, sx = sx,
       sy = sy, sbx = sx * bx, sby = sy * by, dx = dx, dy = dy, kind = c(framed$kind, -9L),
       turns = turnCodes(wide))
}

# The directions of a step, by the change of framed index it makes (less
# one less than the smallest, -wide - 1): bits 1 and 2 for east and west,
# 4 and 8 for north and south. A trajectory has turned back along an axis
# where it has crossed borders both ways along it (see turnsBack()).
turnCodes <- function(wide) {
  codes <- integer(2L * wide + 3L)
  for (di in -1:1) {
    for (dj in -1:1) {
      codes[di + wide * dj + wide + 2L] <- (di > 0) + 2L * (di < 0) + 4L * (dj > 0) + 8L * (dj < 0)
    }
  }
  codes
}

# The counts of the trajectories from `from`, as traceTrajectories() gives
# them: start, end and through (every pass), with those that ended in
# their first cell (`stay`) and the trajectories that may have come back
# to a cell (`turned`, logical).
tallyTrajectories <- function(field, years, from, cells = tallyCells(field)) {
  first <- startCells(field, from)
  ncell <- field$nx * field$ny
  nbins <- cells$park
  s <- first$state
  id <- s$id
  c <- as.integer(s$c)
  px <- s$px
  py <- s$py
  t <- s$t
  came <- zeros <- dirs <- integer(length(id))
  live <- length(id)
  seams <- field$wrap || any(field$poles)
  tally <- list(passes = numeric(nbins), ends = numeric(nbins), stay = numeric(nbins))
  passes <- ends <- turned <- list()
  held <- 0
  step <- 0L
  while (live > 0L) {
    step <- step + 1L
    if (step > 1L) {
      passes[[length(passes) + 1L]] <- c
      held <- held + length(c)
    }
    u <- cells$u[c]
    w <- cells$w[c]
    # crossCell(): the times to the borders, the first of them (never
    # below 0), the step's time d within what is left.
    tx <- (cells$bx[c] - px) / u
    ty <- (cells$by[c] - py) / w
    dt <- pmin(tx, ty)
    dt[dt < 0] <- 0
    left <- years - t
    stay <- dt >= left
    d <- pmin(dt, left)
    # Whether it crosses each border (tx <= d, since d is at least 0; the
    # ones that stay end here, wherever they are), and the position there:
    # onto the border if so, else no further than it.
    ax <- tx <= d
    ay <- ty <= d
    ud <- u * d
    wd <- w * d
    sx <- cells$sx[c]
    sy <- cells$sy[c]
    px <- sx * pmin(sx * (px + ud) + ax * 1e300, cells$sbx[c])
    py <- sy * pmin(sy * (py + wd) + ay * 1e300, cells$sby[c])
    t <- t + d
    # Steps in a row of no move (rare): counted where there are any.
    still <- which(abs(ud) < 1e-9)
    still <- still[abs(wd[still]) < 1e-9]
    stuck <- zeros[still] + 1L
    zeros <- integer(length(c))
    zeros[still] <- stuck
    # lookAhead(): the cell beyond, across a seam where the grid has one.
    into <- c + ax * cells$dx[c] + ay * cells$dy[c]
    turn <- cells$turns[into - c + cells$wide + 2L]
    ahead <- cells$kind[into]
    if (seams) {
      k <- which(ahead == 2L)
      if (length(k)) {
        beyond <- seamCells(field, cells$wide, c[k], into[k], px[k])
        into[k] <- beyond$into
        ahead[k] <- cells$kind[beyond$into]
        px[k] <- beyond$qx
        turn[k] <- turn[k] + 16L * beyond$jumped
      }
    }
    code <- stay + ahead
    back <- c(which(into == came), still[stuck >= 4L])
    code[back] <- code[back] + 4L * (ahead[back] == 0L)
    done <- which(code > 0L)
    if (length(done)) {
      end <- c[done]
      ends[[length(ends) + 1L]] <- end
      if (step == 1L) tally$stay <- tabulate(end, nbins)
      was <- dirs[done]
      turned[[length(turned) + 1L]] <- id[done][(bitwAnd(was, 3L) == 3L &
                                                   bitwAnd(was, 12L) == 12L) | was >= 16L]
      into[done] <- cells$park
      live <- live - length(done)
    }
    dirs <- bitwOr(dirs, turn)
    came <- c
    c <- into
    if (held > 4e6) {
      tally$passes <- tally$passes + tabulateAll(passes, nbins)
      tally$ends <- tally$ends + tabulateAll(ends, nbins)
      passes <- ends <- list()
      held <- 0
    }
    if (live < 0.95 * length(c)) {
      on <- which(c != cells$park)
      id <- id[on]
      c <- c[on]
      px <- px[on]
      py <- py[on]
      t <- t[on]
      came <- came[on]
      zeros <- zeros[on]
      dirs <- dirs[on]
    }
  }
  inner <- cells$inner
  passed <- (tally$passes + tabulateAll(passes, nbins))[inner]
  ended <- (tally$ends + tabulateAll(ends, nbins))[inner]
  stay <- tally$stay[inner]
  # Passes are the cells left: those entered (each step's cells after the
  # first) less those ended in after a move.
  list(counts = list(start = as.double(tabulate(first$cell[first$moving], ncell)), end = ended,
                     through = passed - (ended - stay)),
       stay = stay, turned = seq_along(first$end) %in% unlist(turned, use.names = FALSE))
}

# The cells of a list of vectors of cells, tabulated.
tabulateAll <- function(cells, nbins) {
  tabulate(as.integer(unlist(cells, use.names = FALSE)), nbins)
}

# lookAhead() for the trajectories k that reach beyond the grid: from cell
# c (framed) into cell `into`, at position px.
seamCells <- function(field, wide, c, into, px) {
  beyond <- acrossSeams(field, px, (c - 1L) %% wide, (c - 1L) %/% wide, (into - 1L) %% wide,
                        (into - 1L) %/% wide)
  list(into = as.integer(beyond$ni + 1 + wide * beyond$nj), qx = beyond$qx,
       jumped = beyond$jumped)
}
