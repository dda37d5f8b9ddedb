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
# starting points, in grid positions. On workers, each share of the
# batches takes every so many of them, so that it spans the whole grid.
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
  # Three shares per worker, so that one slow share keeps no worker idle
  # for long; at most one share per worker is out at a time, so that the
  # counts held here are those of as many shares.
  shares <- split(seq_along(batches), rep_len(seq_len(3L * workers), length(batches)))
  total <- NULL
  pending <- list()
  for (ids in shares) {
    if (length(pending) == workers) {
      total <- addCounts(total, future::value(pending[[1L]]))
      pending <- pending[-1L]
    }
    # The call holds all it needs (see mapTiles()): no search for globals.
    pending[[length(pending) + 1L]] <-
      future::future(bquote(.(countBatches)(.(task(ids)))), substitute = FALSE,
                     envir = new.env(parent = globalenv()), packages = "veltrim",
                     globals = FALSE, seed = FALSE)
  }
  for (f in pending) total <- addCounts(total, future::value(f))
  total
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
    total <- addCounts(total, counts)
    traced <- counts <- NULL
    task$progress()
  }
  total
}

# Counts a and b added, layer by layer (b alone where a is NULL).
addCounts <- function(a, b) {
  if (is.null(a)) return(b)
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
