# The table of velocityTrajectories(): one row per trajectory, its points
# and, with sf, its lines.

# The table of trajectories, with their points and, with sf, their lines.
trajectoryTable <- function(field, traced, asSf) {
  n <- traced$n
  path <- trajectoryPoints(field, traced)
  points <- path$points
  table <- data.frame(id = seq_len(n), x0 = mapX(field, traced$gx), y0 = mapY(field, traced$gy),
                      x1 = mapX(field, traced$x), y1 = mapY(field, traced$y), years = traced$years,
                      length = pathLengths(field, points, path$count, path$jump),
                      cells = traced$cells,
                      end = factor(trajectoryEnds[traced$end], levels = trajectoryEnds))
  if (asSf) table <- sf::st_sf(table, geometry = pathLines(field, points, path$count, path$jump))
  attr(table, "points") <- points
  table
}

# The points of every trajectory, sorted by trajectory: every start is step
# 0, then the points in the order they were reached. With them the number
# of points of each trajectory and, on grids round the globe, which points
# are written anew across a seam (`jump`).
trajectoryPoints <- function(field, traced) {
  n <- traced$n
  parts <- traced$points
  # One column over all steps, without a copy of each part first.
  col <- function(k, start) unlist(c(list(start), lapply(parts, `[[`, k)), use.names = FALSE)
  pid <- col(1L, seq_len(n))
  # Points written anew across a seam carry their trajectory's id negated.
  jump <- NULL
  if (field$wrap) {
    jump <- pid < 0
    pid <- abs(pid)
  }
  order <- order(pid, method = "radix")
  count <- tabulate(pid, n)
  if (field$wrap) jump <- jump[order]
  # Sorted by trajectory, each begins after the points of those before it.
  pid <- rep.int(seq_len(n), count)
  points <- data.frame(id = pid, step = sequence(count) - 1L,
                       x = mapX(field, col(2L, traced$gx)[order]),
                       y = mapY(field, col(3L, traced$gy)[order]), years = col(4L, numeric(n))[order])
  list(points = points, count = count, jump = jump)
}

# The length of each trajectory: the sum of its segments.
pathLengths <- function(field, points, count, jump) {
  n <- length(count)
  seg <- segmentLengths(field$grid, points$x, points$y)
  # No segment ends at the first point of a trajectory.
  seg[cumsum(c(1, count))[seq_len(n)]] <- 0
  # Nor at one written anew across a seam: the same place as the point before.
  if (!is.null(jump)) seg[jump] <- 0
  # Every trajectory has its start among the points.
  if (n) as.vector(rowsum(seg, points$id, reorder = TRUE)) else numeric()
}

# The lines of the trajectories, in the grid's CRS.
pathLines <- function(field, points, count, jump) {
  wkt <- if (is.null(field$grid$wkt)) "" else field$grid$wkt
  crs <- if (nzchar(wkt)) sf::st_crs(wkt) else sf::NA_crs_
  if (!is.null(jump)) return(seamLines(points$id, points$x, points$y, jump, length(count), crs))
  trajectoryLines(points$id, points$x, points$y, count, crs)
}

# The sfc of LINESTRINGs, one per trajectory 1..n from its points (sorted
# by trajectory `id`, `count` of each); fewer than two points make an empty
# one. wk (which sf needs, so it is there with sf) builds them from the
# coordinates in one pass; the well-known binary route is kept for an sf
# without it.
trajectoryLines <- function(id, x, y, count, crs, useWk = requireNamespace("wk", quietly = TRUE)) {
  n <- length(count)
  if (!useWk || !n) return(sf::st_as_sfc(wkbLines(id, x, y, n), crs = crs))
  # All points at once, rather than a copy without the lone ones: the
  # lines of one point are then set empty.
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

# The sfc of MULTILINESTRINGs, one per trajectory 1..n, of grids round the
# globe: a part between each crossing of the seam or a pole and the next
# (at a point written anew, `jump`), so that none is drawn across the whole
# map. Parts of one point are left out, and a trajectory without any has
# an empty one. wk comes with sf (through s2).
seamLines <- function(id, x, y, jump, n, crs) {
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
  sf::st_sfc(lines, crs = crs)
}

# LINESTRINGs as well-known binary, one per trajectory 1..n from its
# points (sorted by trajectory `id`); fewer than two points make an empty
# one. Each is 9 bytes of header (byte order, type 2, number of points) and
# 16 bytes per point. Laid out in slots of whole doubles, 7 bytes of padding
# before each header, they are placed a double at a time rather than a byte
# at a time; split() then drops the padding as a level of its own. Blocks
# of about a million points keep the indices small.
wkbLines <- function(id, x, y, n) {
  if (!n) return(structure(list(), class = "WKB"))
  count <- tabulate(id, n)
  count[count < 2L] <- 0L
  use <- count[id] > 0L
  x <- x[use]
  y <- y[use]
  last <- cumsum(as.double(count))
  blocks <- split(seq_len(n), last %/% 2^20)
  # The header's first double: padding, then the byte order (little-endian).
  order <- readBin(as.raw(c(rep(0L, 7L), 1L)), "double", endian = "little")
  lines <- lapply(blocks, function(k) {
    m <- length(k)
    points <- count[k]
    slot <- 2L + 2L * points
    start <- cumsum(c(0L, slot[-m]))
    v <- numeric(sum(slot))
    v[start + 1L] <- order
    # The type (2) and the number of points, as one double.
    v[start + 2L] <- readBin(writeBin(as.vector(rbind(2L, points)), raw(), size = 4L,
                                      endian = "little"), "double", m, endian = "little")
    p <- seq.int(last[k[1]] - points[1] + 1, length.out = sum(points))
    # Each point moves on by the headers of its own and every earlier
    # trajectory of the block.
    v[2L * seq_along(p) - 1L + 2L * rep.int(seq_len(m), points)] <- x[p]
    v[2L * seq_along(p) + 2L * rep.int(seq_len(m), points)] <- y[p]
    bytes <- writeBin(v, raw(), size = 8L, endian = "little")
    line <- rep.int(rbind(m + 1L, seq_len(m)), rbind(7L, 9L + 16L * points))
    split(bytes, structure(line, levels = as.character(seq_len(m + 1L)), class = "factor"))[-(m + 1L)]
  })
  structure(unlist(lines, recursive = FALSE, use.names = FALSE), class = "WKB")
}
