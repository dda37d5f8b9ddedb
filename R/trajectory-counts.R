# The counts of trajectoryCounts(): trajectories starting, ending and
# passing through each cell, the passes of distinct trajectories.

# The counts per cell of the trajectories from `from`. Every pass through
# a cell is counted as the trajectories go; those that turned back (the
# only ones that can come back to a cell) are then followed again alone,
# and their passes counted once per cell instead, so that only their
# passes are ever held.
countTrajectories <- function(field, years, from) {
  batchCounts(field, years, startBatches(from), givenStarts)[c("start", "end", "through")]
}

# The counts of `traced` (trajectories from `from`), with the passes of
# those that turned back counted once per cell.
distinctCounts <- function(field, years, from, traced) {
  counts <- traced$counts
  again <- which(traced$turned)
  if (length(again)) {
    twice <- traceTrajectories(field, years, list(gx = from$gx[again], gy = from$gy[again]),
                               keepPoints = FALSE, distinct = TRUE)
    counts$through <- counts$through - twice$counts$through + twice$counts$distinct
  }
  counts[c("start", "end", "through")]
}

# Passes through cells: the cell each trajectory leaves (unless it started
# there), tabulated a few million at a time. With `distinct`, also a key of
# each trajectory and cell, merged into the distinct keys seen so far once
# the waiting ones are at least as many, so that merging costs a bounded
# multiple of their number in all.
passTally <- function(n, ncell, distinct) {
  list(n = n, ncell = ncell, distinct = distinct, through = numeric(ncell), cells = list(),
       size = 0, keys = numeric(), waiting = list(), waitingSize = 0)
}

countPasses <- function(tally, s, on, nx) {
  left <- on[s$visits[on] > 0L]
  if (length(left)) {
    cell <- s$i[left] + nx * (s$j[left] - 1)
    tally$cells[[length(tally$cells) + 1L]] <- cell
    tally$size <- tally$size + length(left)
    if (tally$distinct) {
      tally$waiting[[length(tally$waiting) + 1L]] <- s$id[left] + tally$n * (cell - 1)
      tally$waitingSize <- tally$waitingSize + length(left)
    }
  }
  if (tally$size > 4e6) tally <- tabulatePasses(tally)
  if (tally$waitingSize > max(4e6, length(tally$keys))) tally <- mergeKeys(tally)
  tally
}

tabulatePasses <- function(tally) {
  if (!tally$size) return(tally)
  tally$through <- tally$through + tabulate(unlist(tally$cells, use.names = FALSE), tally$ncell)
  tally$cells <- list()
  tally$size <- 0
  tally
}

mergeKeys <- function(tally) {
  tally$keys <- unique(c(tally$keys, unlist(tally$waiting, use.names = FALSE)))
  tally$waiting <- list()
  tally$waitingSize <- 0
  tally
}

# The passes through each cell (`through`) and, with `distinct`, the
# number of distinct trajectories that passed (`distinct`).
passedCells <- function(tally) {
  through <- tabulatePasses(tally)$through
  if (!tally$distinct) return(list(through = through))
  keys <- mergeKeys(tally)$keys
  list(through = through, distinct = as.double(tabulate((keys - 1) %/% tally$n + 1, tally$ncell)))
}
