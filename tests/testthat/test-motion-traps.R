# Traps of lagMotion() and lagAdvect(): inputs that change under an
# untiled run, default tiles against the motion halo, a radius beyond the
# grid, and the slips that gave raw errors or named the wrong argument.

# A smooth texture moving (sx, sy) cells per frame, [x, y, frame].
movingFrames <- function(nx, ny, nt, sx = 1, sy = 0) {
  field <- function(x, y) sin(x / 3) * cos(y / 4) + sin((x + y) / 7)
  a <- array(0, c(nx, ny, nt))
  for (t in seq_len(nt)) a[, , t] <- outer(seq_len(nx) - sx * t, seq_len(ny) - sy * t, field)
  a
}

test_that("an input file replaced during an untiled motion run stops it", {
  folder <- tempfile("motion-inputs")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE), add = TRUE)
  files <- file.path(folder, c("a.tif", "b.tif"))
  other <- file.path(folder, "other.tif")
  a <- movingFrames(24, 20, 8)
  write <- function(values, file) {
    r <- terra::rast(nrows = 20, ncols = 24, nlyrs = 8, xmin = 0, xmax = 24, ymin = 0, ymax = 20)
    terra::values(r) <- matrix(values[, 20:1, ], ncol = 8)
    terra::writeRaster(r, file, datatype = "FLT8S", overwrite = TRUE, gdal = "COMPRESS=NONE")
  }
  # Another program puts a file of the same size and modification time in
  # its place, renamed onto it or written over it.
  replacements <- list(
    renamed = function(file) {
      write(a * 2, other)
      Sys.setFileTime(other, file.info(file)$mtime)
      file.rename(other, file)
    },
    inPlace = function(file) {
      write(a * 2, other)
      bytes <- readBin(other, "raw", file.size(other))
      unlink(other)
      was <- file.info(file)$mtime
      writeBin(bytes, file)
      Sys.setFileTime(file, was)
    })
  opens <- list(
    terra = function() terra::rast(files[1]),
    stack = function() c(terra::rast(files[2]), terra::rast(files[1])),
    stars = function() {
      skip_if_not_installed("stars")
      stars::read_stars(files[1], proxy = TRUE)
    })
  cases <- expand.grid(open = names(opens), replace = names(replacements), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    label <- paste(case, collapse = " ")
    for (file in files) write(a, file)
    Sys.setFileTime(files, as.POSIXct("2024-05-01 12:00:00", tz = "UTC"))
    x <- opens[[case$open]]()
    if (case$open == "stack") x <- x[[9:16]]
    # The file is replaced once the first pair is matched, before the
    # frames of the second are read.
    calls <- 0
    hook <- function() {
      calls <<- calls + 1
      if (calls == 1) replacements[[case$replace]](files[1])
    }
    suppressMessages(trace("estimateMotion", where = asNamespace("veltrim"), print = FALSE,
                           tracer = bquote(.(hook)())))
    expect_error(lagMotion(x, refine = FALSE), "changed during the run", fixed = TRUE,
                 info = label)
    suppressMessages(untrace("estimateMotion", where = asNamespace("veltrim")))
    expect_identical(calls, 1, info = label)
  }
})
