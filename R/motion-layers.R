# The layers of a motion result (u, v, speed, bearing, score per pair, or
# their mean) and the object or file they make.

motionVariables <- c("u", "v", "speed", "bearing", "score")

# The layers of a motion result, as a file holds them: per variable, one
# layer per pair (u_1, u_2, ..., v_1, ...), or one of each for the mean.
motionLayerNames <- function(n, mean) {
  if (mean) motionVariables else paste0(rep(motionVariables, each = n), "_", seq_len(n))
}

# A finished motion file as the frames' kind, with the pairs' times (terra)
# and the layers' units.
# `outGrid` is the grid the file was written on, `grid` the frames'.
motionFile <- function(outGrid, out, pairs, mean, grid) {
  if (!mean && !is.null(grid$time) && !is.null(outGrid$stampPairs)) {
    out <- outGrid$stampPairs(out, grid$time[pairs], length(motionVariables))
  }
  setLayerUnits(out, motionUnits(grid, timeUnit(grid)))
}

# One set of layers per pair (or the summary's one set when perPair is
# false), as an object of the frames' kind.
buildMotion <- function(grid, results, stamps, perPair) {
  if (!perPair) return(grid$build(results[[1]]))
  grid$buildPairs(results, stamps)
}

# One pair's layers from its motion in stored-axis cells (east and north
# positive once the stored axes' directions are undone) over `gap` units of
# time.
pairVelocity <- function(geometry, found, gap) {
  dy <- if (geometry$northDown) -found$dy else found$dy
  dx <- if (geometry$eastward) found$dx else -found$dx
  velocityLayers(geometry, dx, dy, gap, found$score)
}

# u, v, speed, bearing and score of one pair, over the grid's cells.
velocityLayers <- function(grid, dx, dy, gap, score) {
  # Cells per frame (arrays) are the moves themselves: no copies.
  u <- if (grid$res[1] == 1 && gap == 1) dx else dx * grid$res[1] / gap
  v <- if (grid$res[2] == 1 && gap == 1) dy else dy * grid$res[2] / gap
  ground <- groundVelocity(grid, u, v)
  list(u = u, v = v, speed = ground$speed, bearing = ground$bearing, score = score)
}

addToSums <- function(sums, layers) {
  if (is.null(sums)) {
    sums <- list(n = 0, u = 0, v = 0, score = 0)
  }
  ok <- !is.na(layers$u)
  sums$n <- sums$n + ok
  for (name in c("u", "v", "score")) sums[[name]] <- sums[[name]] + ifelse(ok, layers[[name]], 0)
  sums
}

meanVelocity <- function(grid, sums) {
  average <- function(name) ifelse(sums$n > 0, sums[[name]] / sums$n, NA_real_)
  u <- average("u")
  v <- average("v")
  ground <- groundVelocity(grid, u, v)
  list(u = u, v = v, speed = ground$speed, bearing = ground$bearing, score = average("score"))
}

# The grid of a result and the layers of one pair of frames (or of the one
# set a search or a summary holds), each a matrix [x, y] in stored order,
# with their units, all named by variable ("u", not "u_2").
pairLayers <- function(x, pair) {
  units <- layerUnits(x)
  if (inherits(x, "stars")) x <- layersAsAttributes(x)
  if (inherits(x, "SpatRaster")) {
    grid <- gridOf(x, needSeries = FALSE)
    names <- names(x)
    keep <- numberedPair(names, pair)
    v <- grid$read()
    layers <- lapply(keep, function(i) slab(v, i))
    names(layers) <- sub("_[0-9]+$", "", names[keep])
  } else if (inherits(x, "stars") && length(dim(x)) == 2L) {
    # Layers of a file, u_1, v_1, ... as attributes, or one set of them.
    grid <- gridOf(x, needSeries = FALSE)
    keep <- numberedPair(names(x), pair)
    layers <- lapply(names(x)[keep], function(n) slab(gridOf(x[n], needSeries = FALSE)$read(), 1L))
    names(layers) <- sub("_[0-9]+$", "", names(x)[keep])
  } else if (inherits(x, "stars")) {
    grid <- gridOf(x, needSeries = FALSE)
    hasPairs <- length(dim(x)) > 2L
    k <- choosePair(pair, seq_len(grid$nt), hasPairs)
    # The adapter reads the first attribute: each is read on its own.
    layers <- lapply(names(x), function(n) slab(gridOf(x[n], needSeries = FALSE)$read(), k))
    names(layers) <- names(x)
    keep <- seq_along(names(x))
  } else {
    d <- dim(x)
    # A list or a matrix has no layers to take: say so, rather than fail
    # building an array of them.
    if (!is.array(x) || is.object(x) || !(length(d) %in% 3:4) || !(is.numeric(x) || is.logical(x))) {
      argError("`x` must be a result of veltrim: a SpatRaster, a stars object or an array ",
               "[x, y, layer] (or [x, y, layer, pair]), not ", describe(x))
    }
    hasPairs <- length(d) == 4L
    k <- choosePair(pair, seq_len(if (hasPairs) d[4] else 1L), hasPairs)
    names <- dimnames(x)[[3]]
    set <- if (hasPairs) array(x[, , , k], d[1:3]) else array(x, d[1:3])
    grid <- gridOf(set, needSeries = FALSE)
    v <- grid$read()
    layers <- lapply(seq_len(d[3]), function(i) slab(v, i))
    names(layers) <- names
    keep <- seq_along(names)
  }
  if (!is.null(units)) units <- stats::setNames(unname(units[keep]), names(layers))
  list(grid = grid, layers = layers, units = units)
}

# The positions among `names` of the layers of the pair to draw, where
# every name is numbered by its pair (u_1, v_1, u_2, ...); else all of them.
numberedPair <- function(names, pair) {
  hasPairs <- length(names) > 0L && all(grepl("_[0-9]+$", names))
  number <- if (hasPairs) as.integer(sub("^.*_", "", names))
  k <- choosePair(pair, if (hasPairs) sort(unique(number)) else 1L, hasPairs)
  if (hasPairs) which(number == k) else seq_along(names)
}

# Layer k of an array [x, y, layer], kept a matrix when x or y has one cell.
slab <- function(v, k) matrix(v[, , k], dim(v)[1], dim(v)[2])

# The pair to draw: `pair` itself, or the only one there is.
choosePair <- function(pair, pairs, hasPairs) {
  if (!hasPairs) {
    if (!is.null(pair)) {
      argError("`x` holds one set of layers, not one per pair of frames: leave out `pair`")
    }
    return(1L)
  }
  listed <- if (length(pairs) <= 10L) paste(pairs, collapse = ", ")
            else paste(c(pairs[1:3], "...", pairs[length(pairs)]), collapse = ", ")
  if (is.null(pair)) {
    if (length(pairs) == 1L) return(pairs)
    argError("`x` holds ", length(pairs), " pairs of frames: give `pair =` one of ", listed)
  }
  if (!isWhole(pair) || !(pair %in% pairs)) {
    argError("`pair` must be one of the pairs of frames in `x` (", listed, "), not ", describe(pair))
  }
  as.integer(pair)
}

# The layers of every pair (or of the mean) in one list named as a file
# stores them (u_1, ..., score_n), and back.
flatMotionLayers <- function(results, pairs, mean) {
  if (mean) return(results[[1]])
  unlist(lapply(motionVariables, function(v) {
    stats::setNames(lapply(results, `[[`, v), paste0(v, "_", pairs))
  }), recursive = FALSE)
}

motionLayersOfPairs <- function(flat, pairs, mean) {
  if (mean) return(list(flat))
  lapply(pairs, function(k) stats::setNames(flat[paste0(motionVariables, "_", k)], motionVariables))
}
