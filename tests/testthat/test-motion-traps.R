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

test_that("lagMotion() refuses what it cannot match, naming the argument", {
  a <- movingFrames(40, 30, 3)
  # 40 x 30 cells: 2 levels by default, so 20 x 15 at the coarsest.
  lead <- "`radius` must be at most "
  expectRefusals(list(
    refusal(quote(lagMotion(array(0, c(0, 10, 3)))), "veltrim_error_argument",
            exact = "`frames` has no cells: its grid is 0 x 10 cells"),
    refusal(quote(lagMotion(array(0, c(10, 0, 3)))), "veltrim_error_argument",
            exact = "`frames` has no cells: its grid is 10 x 0 cells"),
    refusal(quote(lagMotion(array("a", c(10, 10, 3)))), "veltrim_error_argument",
            exact = paste("`frames` must be numeric (double, integer or logical), not a",
                          "character array with dim 10 x 10 x 3")),
    refusal(quote(lagMotion(a, radius = 1e6)), "veltrim_error_argument",
            contains = paste0(lead, "20 cells (the longer side of the coarsest of the pyramid's 2 ",
                              "levels, 20 x 15 cells), not 1e+06")),
    refusal(quote(lagMotion(a, radius = 21)), "veltrim_error_argument",
            contains = "give radius = 20 or less (motion then reaches radius * 2^(levels - 1) cells)"),
    refusal(quote(lagMotion(a, radius = 41, refine = FALSE)), "veltrim_error_argument",
            exact = paste0(lead, "40 cells (the grid's longer side), not 41: a lag further than ",
                           "that leaves the grid from every cell; give radius = 40 or less")),
    refusal(quote(lagMotion(a, radius = 6, levels = 4)), "veltrim_error_argument",
            contains = paste0(lead, "5 cells (the longer side of the coarsest of the pyramid's 4 ",
                              "levels, 5 x 4 cells), not 6"))
  ))
  # At the limit, the search runs.
  expect_identical(dim(suppressWarnings(lagMotion(a[, , 1:2], radius = 40, refine = FALSE))),
                   c(40L, 30L, 5L, 1L))
})

test_that("grids of one row or one column have their motion along it", {
  # Motion along the one axis there is, 2 cells a frame, in both directions
  # and with and without refinement: exact away from the ends.
  cases <- expand.grid(along = c("x", "y"), sign = c(-1, 1), refine = c(TRUE, FALSE))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    label <- paste(unlist(lapply(case, format)), collapse = " ")
    line <- movingFrames(60, 1, 3, sx = 2 * case$sign)
    a <- if (case$along == "x") line else array(line, c(1, 60, 3))
    m <- lagMotion(a, refine = case$refine)
    along <- if (case$along == "x") m[, 1, "u", ] else m[1, , "v", ]
    across <- if (case$along == "x") m[, 1, "v", ] else m[1, , "u", ]
    expect_equal(along[15:45, ], matrix(2 * case$sign, 31, 2), tolerance = 1e-6, info = label)
    expect_identical(across, array(0, dim(across)), info = label)
  }
})

# The messages of the warnings expr gives.
warningsOf <- function(expr) {
  said <- character()
  withCallingHandlers(expr, warning = function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  said
}

test_that("frames without values or variation are named in a warning", {
  a <- movingFrames(30, 30, 4)
  cases <- list(
    list(frames = 2, value = 5, says = "frame 2 of `frames` is constant (no variation): pairs 1 and 2"),
    list(frames = 1:4, value = NA, says = "frames 1, 2, 3 and 4 of `frames` have no values: pairs 1, 2 and 3"),
    list(frames = 4, value = Inf, says = "frame 4 of `frames` has no values: pair 3 "))
  for (case in cases) {
    b <- a
    b[, , case$frames] <- case$value
    for (tileSize in list(NULL, 12)) {
      label <- paste(case$says, "tiles", format(tileSize))
      said <- warningsOf(lagMotion(b, tileSize = tileSize))
      expect_true(any(startsWith(said, case$says)), info = paste(label, said))
    }
  }
  # Flat within each tile, but not over the whole frame; or moving: no
  # word of the frames.
  b <- a
  b[, , 3] <- rep(1:3, each = 300)
  for (x in list(b, a)) {
    said <- warningsOf(lagMotion(x, tileSize = 10, radius = 1, levels = 1))
    expect_false(any(grepl("of `frames`", said)), info = paste(said, collapse = "; "))
  }
  expect_identical(warningsOf(lagMotion(a)), character())
})

test_that("correlation scores of flat patches raise no warnings of their own", {
  # A flat corner that the motion leaves: the warped patch there holds a
  # few equal values, whose variance rounds a hair below zero.
  for (value in c(0.1, 0.3, 1 / 3, 2.2, 7.7)) {
    a <- movingFrames(30, 30, 2, sx = 3, sy = 3)
    a[1:12, 1:12, ] <- value
    warnings <- character()
    m <- withCallingHandlers(lagMotion(a, score = "correlation"), warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_false(any(grepl("NaN", warnings)), info = paste(value, warnings))
    expect_true(all(is.na(m[, , "score", 1]) | abs(m[, , "score", 1]) <= 1 + 1e-9), info = format(value))
  }
})
