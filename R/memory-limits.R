# The memory a run may take: what the machine has free, under the limits
# the process lives under (ulimit -v, a cgroup's memory.max).

# What this process may still allocate: the least of the memory the system
# has available, the room left under an address-space limit (ulimit -v) and
# the room left under its cgroup's memory limit (as Slurm and containers set
# it). 4 GB where none can be read.
availableBytes <- function() {
  room <- c(memAvailable(), addressSpaceLeft(), cgroupLeft())
  room <- room[is.finite(room)]
  if (length(room)) max(0, min(room)) else 4 * 2^30
}

# The most GDAL's block cache may hold (5 % of the RAM unless set): it fills
# as files are read and written, in every process that opens one. 0 where
# terra, through which GDAL is asked, is not installed.
gdalCacheBytes <- function() {
  if (!requireNamespace("terra", quietly = TRUE)) return(0)
  mb <- tryCatch(suppressWarnings(as.numeric(terra::gdalCache())), error = function(e) NA_real_)
  if (length(mb) != 1L || !is.finite(mb) || mb < 0) 0 else mb * 2^20
}

# The threads GDAL may compress a file's blocks on: up to 4, as many as
# there are cores, and under an address-space limit only as many as a
# sixteenth of the room left takes, each thread with its stack and the 64 MB
# that glibc reserves for a thread's own heap. GDAL starts them only when
# the first blocks are written, by when the tiles (run in this process on a
# sequential plan) may have taken much of the room, and it does not give up
# on a thread it could not start: it waits for it for ever.
writerThreads <- function(room = addressSpaceLeft(), cores = parallel::detectCores(),
                          stack = stackBytes()) {
  most <- max(1L, min(4L, cores, na.rm = TRUE))
  if (is.na(room)) return(most)
  as.integer(max(1L, min(most, floor(room / 16 / (stack + 64 * 2^20)))))
}

# The stack a new thread gets: glibc takes the soft stack limit (ulimit -s),
# or 32 MB where there is none (x86-64).
stackBytes <- function() {
  line <- grep("^Max stack size", readLinesQuietly("/proc/self/limits"), value = TRUE)
  soft <- suppressWarnings(as.numeric(strsplit(trimws(sub("^Max stack size", "", line)), " +")[[1]][1]))
  if (length(soft) == 0L || is.na(soft)) 32 * 2^20 else soft
}

readLinesQuietly <- function(file) {
  tryCatch(suppressWarnings(readLines(file, warn = FALSE)), error = function(e) character())
}

# A number from the first line of a file; NA for "max", a missing file, or a
# limit so large that it means none.
readLimit <- function(file) {
  v <- suppressWarnings(as.numeric(readLinesQuietly(file)[1]))
  if (length(v) == 0L || is.na(v) || v >= 2^60) NA_real_ else v
}

memAvailable <- function() {
  line <- grep("^MemAvailable:", readLinesQuietly("/proc/meminfo"), value = TRUE)
  if (length(line)) as.numeric(gsub("[^0-9]", "", line)) * 1024 else NA_real_
}

addressSpaceLeft <- function() {
  line <- grep("^Max address space", readLinesQuietly("/proc/self/limits"), value = TRUE)
  soft <- suppressWarnings(as.numeric(strsplit(trimws(sub("^Max address space", "", line)), " +")[[1]][1]))
  if (length(soft) == 0L || is.na(soft)) return(NA_real_)
  size <- grep("^VmSize:", readLinesQuietly("/proc/self/status"), value = TRUE)
  used <- if (length(size)) as.numeric(gsub("[^0-9]", "", size)) * 1024 else 0
  soft - used
}

cgroupLeft <- function() {
  lines <- readLinesQuietly("/proc/self/cgroup")
  v2 <- sub("^0::", "", grep("^0::", lines, value = TRUE))
  v1 <- sub("^[0-9]+:([^:]*,)?memory(,[^:]*)?:", "", grep(":([^:]*,)?memory(,[^:]*)?:", lines, value = TRUE))
  left <- function(limitFile, usageFile) {
    limit <- readLimit(limitFile)
    used <- readLimit(usageFile)
    if (is.na(limit)) NA_real_ else limit - if (is.na(used)) 0 else used
  }
  room <- c(
    unlist(lapply(v2, function(path) {
      folder <- file.path("/sys/fs/cgroup", path)
      left(file.path(folder, "memory.max"), file.path(folder, "memory.current"))
    })),
    unlist(lapply(v1, function(path) {
      folders <- c(file.path("/sys/fs/cgroup/memory", path), "/sys/fs/cgroup/memory")
      vapply(folders, function(folder) left(file.path(folder, "memory.limit_in_bytes"),
                                            file.path(folder, "memory.usage_in_bytes")), 1)
    })))
  room <- room[is.finite(room)]
  if (length(room)) min(room) else NA_real_
}
