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
  u <- dx * grid$res[1] / gap
  v <- dy * grid$res[2] / gap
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
