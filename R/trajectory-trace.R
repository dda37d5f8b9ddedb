# The tracer of velocityTrajectories() and trajectoryCounts(): every
# trajectory under way crosses one cell border per step, all of them
# together.

# Ways a trajectory ends, by their codes in traceTrajectories().
trajectoryEnds <- c("period", "edge", "coast", "sink", "outside")

# Follows every trajectory from its start (grid positions gx, gy) for
# `years`. Gives how each ended (codes into trajectoryEnds), where and when,
# whether it may have come back to a cell (`turned`, see turnsBack()) and, with
# keepPoints, the points of every step (with keepTimes, the time at each
# too); with keepCounts, the counts per cell (NULL otherwise: the lines
# need none), of every pass through a cell (or, with `distinct`, of
# distinct trajectories too: see passTally()).
traceTrajectories <- function(field, years, from, keepPoints, keepCounts = !keepPoints,
                              distinct = FALSE, keepTimes = FALSE) {
  cells <- framedCells(field)
  first <- startCells(field, from)
  s <- first$state
  ncell <- field$nx * field$ny
  tally <- if (keepCounts) passTally(length(first$end), ncell, distinct)
  # Gathered step by step and put in place at the end: written into whole
  # vectors in a function of its own, each step would copy them.
  ended <- turned <- points <- list()
  steps <- 0L
  while (length(s$id)) {
    steps <- steps + 1L
    s <- crossCell(s, cells, years)
    if (keepPoints) points[[length(points) + 1L]] <- pointsOf(s, s$moved, s$px, times = keepTimes)
    s <- lookAhead(s, field, cells)
    done <- s$code > 0L
    if (any(done)) ended[[length(ended) + 1L]] <- endsOf(s, which(done))
    on <- which(!done)
    if (keepPoints && any(s$jumped[on])) {
      points[[length(points) + 1L]] <- pointsOf(s, on[s$jumped[on]], s$qx, jump = TRUE,
                                                  times = keepTimes)
    }
    if (keepCounts) tally <- countPasses(tally, s, on, field$nx)
    turned[[length(turned) + 1L]] <- s$id[on][turnsBack(s, on)]
    s <- goOn(s, on)
  }
  out <- outcomes(first, from, ended)
  counts <- if (keepCounts) {
    c(list(start = as.double(tabulate(first$cell[first$moving], ncell)),
           end = as.double(tabulate(out$cell, cells$nframed))[cells$inner]),
      passedCells(tally))
  }
  list(n = length(out$end), gx = from$gx, gy = from$gy, end = out$end, x = out$x, y = out$y,
       years = out$years, cells = out$cells,
       turned = seq_along(out$end) %in% unlist(turned, use.names = FALSE),
       counts = counts, steps = steps, points = points)
}

# The grid within a frame of one cell: cell (i, j) is (i + 1) + wide * j. A
# single look-up then tells a cell with a velocity (0) from a coast (3) and
# from beyond the grid (2), by their end codes.
framedCells <- function(field) {
  nx <- field$nx
  ny <- field$ny
  wide <- nx + 2
  inner <- rep.int(seq_len(nx) + 1, ny) + wide * rep(seq_len(ny), each = nx)
  nframed <- wide * (ny + 2)
  cu <- cv <- rep(NA_real_, nframed)
  cu[inner] <- field$cu
  cv[inner] <- field$cv
  kind <- rep(2L, nframed)
  kind[inner] <- 3L * is.na(field$cu)
  list(wide = wide, inner = inner, nframed = nframed, cu = cu, cv = cv, kind = kind)
}

# The cell of each start, how those that cannot move end, and the state
# of those under way: cell (i, j, and its framed index c), position, time,
# the cell it came from, steps in a row that took no time, and cells
# entered.
startCells <- function(field, from) {
  nx <- field$nx
  ny <- field$ny
  gx <- from$gx
  gy <- from$gy
  # A point on the grid's far border lies in the last cell.
  i <- pmin(floor(gx) + 1, nx)
  j <- pmin(floor(gy) + 1, ny)
  inside <- gx >= 0 & gx <= nx & gy >= 0 & gy <= ny
  cell <- i + nx * (j - 1)
  cell[!inside] <- NA_real_
  moving <- inside & !is.na(field$cu[cell])
  end <- rep(NA_integer_, length(gx))
  end[!inside] <- 5L
  end[inside & !moving] <- 3L
  id <- which(moving)
  none <- rep(0, length(id))
  state <- list(id = id, i = i[id], j = j[id], c = i[id] + 1 + (nx + 2) * j[id], px = gx[id],
                py = gy[id], t = none, came = none, zeros = as.integer(none),
                visits = as.integer(none), sx = as.integer(none), sy = as.integer(none),
                back = as.integer(none))
  list(end = end, cell = cell, moving = moving, state = state)
}

# Each trajectory under way moves along its cell's velocity onto the
# border it reaches first (di, dj: the cell beyond it), or on within the
# cell to the end of the period (stay).
crossCell <- function(s, cells, years) {
  u <- cells$cu[s$c]
  w <- cells$cv[s$c]
  left <- years - s$t
  # Time to the cell's border along each axis (never below 0, which
  # rounding could give just after a move along the other axis).
  bx <- s$i - (u < 0)
  by <- s$j - (w < 0)
  tx <- (bx - s$px) / u
  tx[u == 0] <- Inf
  tx[tx < 0] <- 0
  ty <- (by - s$py) / w
  ty[w == 0] <- Inf
  ty[ty < 0] <- 0
  dt <- pmin(tx, ty)
  stay <- dt >= left
  d <- pmin(dt, left)
  # Onto the border exactly where it is crossed; within the cell where
  # the period ends.
  go <- !stay
  acrossX <- tx <= d & go
  acrossY <- ty <= d & go
  px <- s$px + u * d
  px[acrossX] <- bx[acrossX]
  py <- s$py + w * d
  py[acrossY] <- by[acrossY]
  s$px <- pmin(pmax(px, s$i - 1), s$i)
  s$py <- pmin(pmax(py, s$j - 1), s$j)
  s$t <- s$t + d
  s$t[stay] <- years
  # A step of less than a billionth of a cell counts as no move: a
  # trajectory circling a corner by steps that rounding keeps from
  # shrinking to none would never end.
  s$zeros <- (s$zeros + 1L) * (abs(u * d) < 1e-9 & abs(w * d) < 1e-9)
  s$moved <- which(d > 0 & (u != 0 | w != 0))
  s$stay <- stay
  s$di <- acrossX * sign(u)
  s$dj <- acrossY * sign(w)
  s
}

# The cell beyond the border each trajectory reached (ni, nj, framed
# index `into`), across the seam and over the poles where the grid has
# them: there the position is written anew (qx, `jumped`), the same place
# on the Earth. Then how each ends, if it does (`code`, 0 for none).
lookAhead <- function(s, field, cells) {
  beyond <- acrossSeams(field, s$px, s$i, s$j, s$i + s$di, s$j + s$dj)
  into <- beyond$ni + 1 + cells$wide * beyond$nj
  # One that stays looks at its own cell, which has a velocity: its code
  # is 1 alone.
  ahead <- cells$kind[into]
  sink <- !s$stay & ahead == 0L & (into == s$came | s$zeros >= 4L)
  s$code <- s$stay + ahead + 4L * sink
  s[c("ni", "nj", "into", "qx", "jumped")] <- list(beyond$ni, beyond$nj, into, beyond$qx,
                                                     beyond$jumped)
  s
}

# From position px in cell (i, j), into cell (ni, nj): across the seam and
# over the poles where the grid has them, the cell and position written
# anew there (qx, `jumped`).
acrossSeams <- function(field, px, i, j, ni, nj) {
  nx <- field$nx
  qx <- px
  jumped <- logical(length(ni))
  for (side in which(field$poles)) {
    over <- which(if (side == 1L) nj < 1 else nj > field$ny)
    turned <- overPole(px[over], i[over], nx)
    ni[over] <- turned$i
    nj[over] <- j[over]
    qx[over] <- turned$px
    jumped[over] <- TRUE
  }
  if (field$wrap) {
    west <- which(ni < 1)
    east <- which(ni > nx)
    ni[west] <- ni[west] + nx
    qx[west] <- qx[west] + nx
    ni[east] <- ni[east] - nx
    qx[east] <- qx[east] - nx
    jumped[c(west, east)] <- TRUE
  }
  list(ni = ni, nj = nj, qx = qx, jumped = jumped)
}

# Over a pole, from position px in column i: onto the meridian half-way
# round, in the column that lies there (the same column of the far half
# where the grid has an even number of them).
overPole <- function(px, i, nx) {
  px <- px + nx / 2
  i <- if (nx %% 2L) floor(px) + 1 else i + nx %/% 2L
  back <- i > nx
  px[back] <- px[back] - nx
  i[back] <- i[back] - nx
  list(px = px, i = i)
}

# The points at position x (px, or qx across a seam) of trajectories k,
# with `times` their times too; those written anew across a seam (`jump`)
# carry their id negated.
pointsOf <- function(s, k, x, jump = FALSE, times = FALSE) {
  list(if (jump) -s$id[k] else s$id[k], x[k], s$py[k], if (times) s$t[k])
}

# How trajectories k end, where, when, in which cell and after how many
# cells entered.
endsOf <- function(s, k) {
  list(id = s$id[k], end = s$code[k], x = s$px[k], y = s$py[k], years = s$t[k], cell = s$c[k],
       cells = s$visits[k])
}

# The outcome of every trajectory: of those that moved from the steps at
# which they ended (`ended`, from endsOf()), of the others from their start.
outcomes <- function(first, from, ended) {
  n <- length(first$end)
  out <- list(end = first$end, x = from$gx, y = from$gy, years = numeric(n),
              cell = rep(NA_real_, n), cells = integer(n))
  at <- unlist(lapply(ended, `[[`, "id"), use.names = FALSE)
  for (name in names(out)) {
    out[[name]][at] <- unlist(lapply(ended, `[[`, name), use.names = FALSE)
  }
  out
}

# Which of those going on (`on`) may come back to a cell: those that have
# turned back along both axes (`back`, 1 for x and 2 for y, kept by goOn())
# or cross a seam. One that never turns back along y leaves each row for
# good, and within a row its first turn back along x would take it into the
# cell it came from, which ends it: it enters a new cell at every step.
# The same holds with the axes swapped.
turnsBack <- function(s, on) {
  back <- backMask(s, on)
  back == 3L | s$jumped[on]
}

backMask <- function(s, on) {
  di <- s$di[on]
  dj <- s$dj[on]
  bitwOr(s$back[on], (di != 0 & s$sx[on] == -di) + 2L * (dj != 0 & s$sy[on] == -dj))
}

# Those going on (`on`) into the next cell, from the one they leave, with
# the direction of their last move along each axis (sx, sy).
goOn <- function(s, on) {
  di <- s$di[on]
  dj <- s$dj[on]
  list(id = s$id[on], i = s$ni[on], j = s$nj[on], c = s$into[on], px = s$qx[on],
       py = s$py[on], t = s$t[on], came = s$c[on], zeros = s$zeros[on],
       visits = s$visits[on] + 1L, sx = di + s$sx[on] * (di == 0), sy = dj + s$sy[on] * (dj == 0),
       back = backMask(s, on))
}
