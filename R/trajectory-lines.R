# The table of velocityTrajectories(): one row per trajectory, with sf its
# lines and, where asked, the table of their points.

# The table of trajectories, with sf their lines and, with `points`, the
# table of their points. `traced` is an environment, so that the points of
# its steps can be let go as they are gathered.
trajectoryTable <- function(field, traced, asSf, points) {
  n <- traced$n
  path <- trajectoryPaths(field, traced, asSf, points)
  table <- data.frame(id = seq_len(n), x0 = mapX(field, traced$gx), y0 = mapY(field, traced$gy),
                      x1 = mapX(field, traced$x), y1 = mapY(field, traced$y), years = traced$years,
                      length = path$length, cells = traced$cells,
                      end = factor(trajectoryEnds[traced$end], levels = trajectoryEnds))
  if (asSf) table <- sf::st_sf(table, geometry = path$lines)
  if (points) attr(table, "points") <- path$points
  table
}

# The lengths of the trajectories, with `asSf` their lines and with
# `points` the table of their points. Each point is held once: the steps'
# points are cut into blocks of whole trajectories, and each block is
# sorted, made into lines and let go in turn.
trajectoryPaths <- function(field, traced, asSf, points) {
  n <- traced$n
  blocks <- pointBlocks(traced, points)
  distance <- numeric(n)
  lines <- if (asSf) vector("list", n)
  kept <- list()
  for (j in seq_along(blocks)) {
    b <- sortedBlock(field, blocks[[j]], points)
    blocks[j] <- list(NULL)
    distance[b$k] <- pathLengths(field$grid, b$x, b$y, b$count, b$jump)
    if (asSf) lines[b$k] <- blockLines(b$x, b$y, b$count, b$jump)
    if (points) kept[[j]] <- b[c("count", "x", "y", "years")]
  }
  list(length = distance, lines = if (asSf) pathSfc(lines, field),
       points = if (points) pointTable(kept, n))
}

# The points of `traced` (an environment, whose steps' points are taken
# from it) in blocks of whole trajectories of about a quarter of a million
# points (measured: the peak of a million-line run is 4 % lower than with
# blocks of a million, and no lower with smaller ones): for each block its
# trajectories (k) and, from every step in turn (the start first), the
# parts of that step's columns (id, x, y and, with `times`, the years)
# that belong to them. Each step is let go once it is cut.
pointBlocks <- function(traced, times) {
  n <- traced$n
  parts <- c(list(list(seq_len(n), traced$gx, traced$gy, if (times) numeric(n))), traced$points)
  rm("points", envir = traced)
  count <- pointCounts(parts, n)
  last <- cumsum(as.double(count))
  trajectories <- unname(split(seq_len(n), last %/% 2^18))
  ends <- vapply(trajectories, function(k) k[length(k)], 1L)
  cut <- vector("list", length(parts))
  for (step in seq_along(parts)) {
    part <- parts[[step]]
    parts[step] <- list(NULL)
    # Each step holds its trajectories in the order of their ids; late
    # steps, with few trajectories left, leave most blocks without a part.
    at <- c(0L, findInterval(ends, abs(part[[1L]])))
    cut[[step]] <- lapply(seq_along(ends), function(j) {
      rows <- seq_len(at[j + 1L] - at[j]) + at[j]
      if (length(rows)) lapply(part, function(column) column[rows])
    })
  }
  lapply(seq_along(ends), function(j) list(k = trajectories[[j]], parts = lapply(cut, `[[`, j)))
}

# The number of points of each trajectory 1..n, tabulated a few million
# points at a time.
pointCounts <- function(parts, n) {
  size <- vapply(parts, function(part) length(part[[1L]]), 1L)
  count <- integer(n)
  for (g in split(seq_along(parts), cumsum(as.double(size)) %/% 2^22)) {
    count <- count + tabulate(abs(unlist(lapply(parts[g], `[[`, 1L), use.names = FALSE)), n)
  }
  count
}

# The points of a block of pointBlocks(), sorted by trajectory (every
# start is step 0, then the points in the order they were reached): the
# number of each trajectory's points, their x and y in map coordinates,
# which are written anew across a seam (`jump`, on grids round the globe:
# their ids are negated) and with `times` the years at each.
sortedBlock <- function(field, block, times) {
  column <- function(k) unlist(lapply(block$parts, `[[`, k), use.names = FALSE)
  id <- column(1L)
  order <- order(abs(id), method = "radix")
  k <- block$k
  list(k = k, count = tabulate(abs(id) - k[1L] + 1L, length(k)),
       jump = if (field$wrap) (id < 0L)[order], x = mapX(field, column(2L)[order]),
       y = mapY(field, column(3L)[order]), years = if (times) column(4L)[order])
}

# The table of the points of every step, from the sorted blocks.
pointTable <- function(blocks, n) {
  gather <- function(name) unlist(lapply(blocks, `[[`, name), use.names = FALSE)
  count <- if (n) gather("count") else integer()
  data.frame(id = rep.int(seq_len(n), count), step = sequence(count) - 1L,
             x = as.double(gather("x")), y = as.double(gather("y")),
             years = as.double(gather("years")))
}

# The length of each trajectory of a block: the sum of its segments.
pathLengths <- function(grid, x, y, count, jump) {
  n <- length(count)
  seg <- segmentLengths(grid, x, y)
  # No segment ends at the first point of a trajectory.
  seg[cumsum(c(1, count))[seq_len(n)]] <- 0
  # Nor at one written anew across a seam: the same place as the point before.
  if (!is.null(jump)) seg[jump] <- 0
  # Every trajectory has its start among the points.
  if (n) as.vector(rowsum(seg, rep.int(seq_len(n), count), reorder = TRUE)) else numeric()
}

# The lines of a block's trajectories as a plain list: LINESTRINGs, or
# MULTILINESTRINGs split at the seam where there are points written anew.
blockLines <- function(x, y, count, jump) {
  if (!is.null(jump)) return(seamLines(rep.int(seq_along(count), count), x, y, jump, length(count)))
  unclass(trajectoryLines(x, y, count, sf::NA_crs_))
}

# The sfc of the lines in the grid's CRS.
pathSfc <- function(lines, field) {
  wkt <- if (is.null(field$grid$wkt)) "" else field$grid$wkt
  crs <- if (nzchar(wkt)) sf::st_crs(wkt) else sf::NA_crs_
  if (!length(lines) && !field$wrap) return(trajectoryLines(numeric(), numeric(), integer(), crs))
  sf::st_sfc(lines, crs = crs)
}

# The sfc of LINESTRINGs, one per trajectory from its points (sorted by
# trajectory, `count` of each); fewer than two points make an empty one.
# wk (which sf needs, so it is there with sf) builds them from the
# coordinates in one pass; the well-known binary route is kept for an sf
# without it.
trajectoryLines <- function(x, y, count, crs, useWk = requireNamespace("wk", quietly = TRUE)) {
  n <- length(count)
  if (!useWk || !n) return(sf::st_as_sfc(wkbLines(x, y, count), crs = crs))
  # All points at once, rather than a copy without the lone ones: the
  # lines of one point are then set empty.
  id <- rep.int(seq_len(n), count)
  lines <- wk::wk_handle(wk::xy(x, y), wk::wk_linestring_filter(wk::sfc_writer(), feature_id = id))
  if (all(count >= 2L)) {
    # Whole as they are, with their bounding box.
    sf::st_crs(lines) <- crs
    return(lines)
  }
  attributes(lines) <- NULL
  lines[count < 2L] <- list(sf::st_linestring())
  sf::st_sfc(lines, crs = crs)
}

# Lengths of the segments ending at each point, from the point before it
# (the first of each trajectory is set apart by the caller).
segmentLengths <- function(grid, x, y) {
  k <- length(x)
  if (k < 2L) return(numeric(k))
  before <- c(1L, seq_len(k - 1L))
  if (grid$crs == "lonlat") {
    return(greatCircle(x[before], y[before], x, y)$distance / 1000)
  }
  sqrt((x - x[before])^2 + (y - y[before])^2) * distanceScale(grid)
}

# MULTILINESTRINGs, one per trajectory 1..n, of grids round the globe, as
# a plain list: a part between each crossing of the seam or a pole and the
# next (at a point written anew, `jump`), so that none is drawn across the
# whole map. Parts of one point are left out, and a trajectory without any
# has an empty one. wk comes with sf (through s2).
seamLines <- function(id, x, y, jump, n) {
  k <- length(id)
  part <- cumsum(c(TRUE, id[-1L] != id[-k]) | jump)
  keep <- tabulate(part)[part] >= 2L
  part <- part[keep]
  owner <- id[keep][c(TRUE, part[-1L] != part[-length(part)])]
  parts <- wk::wk_handle(wk::xy(x[keep], y[keep]),
                         wk::wk_linestring_filter(wk::wkb_writer(), feature_id = part))
  multi <- wk::wk_collection(parts, geometry_type = wk::wk_geometry_type("multilinestring"),
                             feature_id = owner)
  lines <- rep(list(sf::st_multilinestring()), n)
  lines[unique(owner)] <- unclass(wk::wk_handle(multi, wk::sfc_writer()))
  lines
}

# LINESTRINGs as well-known binary, one per trajectory from its points
# (sorted by trajectory, `count` of each); fewer than two points make an
# empty one. Each is 9 bytes of header (byte order, type 2, number of
# points) and 16 bytes per point. Laid out in slots of whole doubles, 7
# bytes of padding before each header, they are placed a double at a time
# rather than a byte at a time; split() then drops the padding as a level
# of its own.
wkbLines <- function(x, y, count) {
  m <- length(count)
  if (!m) return(structure(list(), class = "WKB"))
  use <- rep.int(count >= 2L, count)
  x <- x[use]
  y <- y[use]
  count[count < 2L] <- 0L
  slot <- 2L + 2L * count
  start <- cumsum(c(0L, slot[-m]))
  v <- numeric(sum(slot))
  # The header's first double: padding, then the byte order (little-endian).
  v[start + 1L] <- readBin(as.raw(c(rep(0L, 7L), 1L)), "double", endian = "little")
  # The type (2) and the number of points, as one double.
  v[start + 2L] <- readBin(writeBin(as.vector(rbind(2L, count)), raw(), size = 4L,
                                    endian = "little"), "double", m, endian = "little")
  # Each point moves on by the headers of its own and every earlier
  # trajectory.
  p <- seq_along(x)
  v[2L * p - 1L + 2L * rep.int(seq_len(m), count)] <- x
  v[2L * p + 2L * rep.int(seq_len(m), count)] <- y
  bytes <- writeBin(v, raw(), size = 8L, endian = "little")
  line <- rep.int(rbind(m + 1L, seq_len(m)), rbind(7L, 9L + 16L * count))
  lines <- split(bytes, structure(line, levels = as.character(seq_len(m + 1L)), class = "factor"))
  structure(unname(lines[-(m + 1L)]), class = "WKB")
}
