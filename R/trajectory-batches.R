# The counts of trajectoryCounts() and trajectoryClasses() summed over
# batches of trajectories, traced on the caller's future plan: a batch of
# a few hundred thousand keeps the memory of a process small, and the
# counts of distinct batches add up, so they are the same whatever the plan
# and however the batches are shared out.

# Trajectories per batch (an option, so that tests can cut small fields
# into many batches).
batchSize <- function() getOption("veltrim.trajectoryBatch", 2^18)

# The counts (start, end, through and stay, see tallyTrajectories()) of
# the trajectories from every batch: startsOf(field, batch) gives a batch's
# starting points, in grid positions. Each worker takes every so many
# batches in turn, so that its share spans the whole grid.
batchCounts <- function(field, years, batches, startsOf) {
  progress <- progressr::progressor(length(batches))
  workers <- future::nbrOfWorkers()
  if (!is.finite(workers)) workers <- length(batches)
  workers <- as.integer(max(1L, min(workers, length(batches))))
  # The grid (with its functions and whatever they hold) stays here: tracing
  # needs only the velocity and the seams.
  field$grid <- NULL
  task <- function(ids) {
    list(field = field, years = years, batches = batches[ids], startsOf = startsOf,
         progress = progress)
  }
  if (workers == 1L || inherits(future::plan("next"), "uniprocess")) {
    return(countBatches(task(seq_along(batches))))
  }
  shares <- split(seq_along(batches), rep_len(seq_len(workers), length(batches)))
  # The call holds all it needs (see mapTiles()): no search for globals.
  futures <- lapply(shares, function(ids) {
    future::future(bquote(.(countBatches)(.(task(ids)))), substitute = FALSE,
                   envir = new.env(parent = globalenv()), packages = "veltrim", globals = FALSE,
                   seed = FALSE)
  })
  Reduce(addCounts, lapply(futures, future::value))
}

# The summed counts of a task's batches, in the process that runs it.
countBatches <- function(task) {
  field <- task$field
  cells <- tallyCells(field)
  total <- NULL
  for (batch in task$batches) {
    from <- task$startsOf(field, batch)
    traced <- tallyTrajectories(field, task$years, from, cells)
    counts <- c(distinctCounts(field, task$years, from, traced), list(stay = traced$stay))
    total <- if (is.null(total)) counts else addCounts(total, counts)
    traced <- counts <- NULL
    task$progress()
  }
  total
}

addCounts <- function(a, b) {
  for (name in names(a)) a[[name]] <- a[[name]] + b[[name]]
  a
}

# Batches of the starting points `from`, in their order.
startBatches <- function(from) {
  if (!length(from$gx)) return(list(from))
  ids <- split(seq_along(from$gx), ceiling(seq_along(from$gx) / batchSize()))
  lapply(ids, function(k) list(gx = from$gx[k], gy = from$gy[k]))
}

givenStarts <- function(field, batch) batch
