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
# `points` the table of their points. Each point is held once: sorted by
# trajectory, in blocks that are let go as their lines are built.
trajectoryPaths <- function(field, traced, asSf, points) {
  n <- traced$n
  blocks <- sortedBlocks(field, traced, points)
  table <- if (points) pointTable(blocks, n)
  distance <- numeric(n)
  lines <- if (asSf) vector("list", n)
  for (j in seq_along(blocks)) {
    b <- blocks[[j]]
    blocks[j] <- list(NULL)
    distance[b$k] <- pathLengths(field$grid, b$x, b$y, b$count, b$jump)
    if (asSf) lines[b$k] <- blockLines(b$x, b$y, b$count, b$jump)
  }
  list(length = distance, lines = if (asSf) pathSfc(lines, field), points = table)
}

# The points of every trajectory, sorted by trajectory (every start is
# step 0, then the points in the order they were reached), in blocks of
# whole trajectories of about a million points: the trajectories (k), the
# number of points of each (count) and their x, y, on grids round the globe
# which are written anew across a seam (jump), and with `times` the years
# at each. The steps' parts in `traced` (an environment) are let go column
# by column as they are gathered.
sortedBlocks <- function(field, traced, times) {
  n <- traced$n
  parts <- traced$points
  rm("points", envir = traced)
  column <- function(k, start) {
    out <- unlist(c(list(start), lapply(parts, `[[`, k)), use.names = FALSE)
    parts <<- lapply(parts, function(part) {
      part[k] <- list(NULL)
      part
    })
    out
  }
  pid <- column(1L, seq_len(n))
  # Points written anew across a seam carry their trajectory's id negated.
  jump <- if (field$wrap) pid < 0L
  if (field$wrap) pid <- abs(pid)
  order <- order(pid, method = "radix")
  count <- tabulate(pid, n)
  rm(pid)
  last <- cumsum(as.double(count))
  groups <- split(seq_len(n), last %/% 2^20)
  blocks <- lapply(groups, function(k) {
    list(k = k, count = count[k], from = last[k[1L]] - count[k[1L]] + 1, to = last[k[length(k)]])
  })
  # Each column in the blocks' order, in map coordinates.
  place <- function(name, values, map = identity) {
    for (j in seq_along(blocks)) {
      b <- blocks[[j]]
      blocks[[j]][name] <<- list(map(values[order[seq.int(b$from, b$to)]]))
    }
  }
  if (field$wrap) place("jump", jump)
  rm(jump)
  place("x", column(2L, traced$gx), function(g) mapX(field, g))
  place("y", column(3L, traced$gy), function(g) mapY(field, g))
  if (times) place("years", column(4L, numeric(n)))
  unname(blocks)
}

# The table of the points of every step, from the blocks of sortedBlocks().
pointTable <- function(blocks, n) {
  count <- unlist(lapply(blocks, `[[`, "count"), use.names = FALSE)
  if (is.null(count)) count <- integer()
  gather <- function(name) as.double(unlist(lapply(blocks, `[[`, name), use.names = FALSE))
  data.frame(id = rep.int(seq_len(n), count), step = sequence(count) - 1L, x = gather("x"),
             y = gather("y"), years = gather("years"))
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
