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
  replacements <- sameStampReplacements(function(path) write(a * 2, path), other)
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
    expect_identical(lagMotion(a, refine = case$refine, tileSize = 7), m, info = label)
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

test_that("the frames and pairs named are those without values or variation, on random stacks", {
  set.seed(17)
  kinds <- c("texture", "constant", "missing", "infinite", "gappyConstant")
  numbers <- function(text) sort(as.integer(regmatches(text, gregexpr("[0-9]+", text))[[1]]))
  for (k in 1:40) {
    nf <- sample(2:6, 1)
    step <- sample(seq_len(nf - 1L), 1)
    kind <- sample(kinds, nf, replace = TRUE, prob = c(4, 1, 1, 1, 1))
    a <- array(rnorm(14 * 12 * nf), c(14, 12, nf))
    for (f in seq_len(nf)) {
      a[, , f] <- switch(kind[f], texture = a[, , f], constant = 2.5, missing = NA, infinite = -Inf,
                         gappyConstant = ifelse(runif(14 * 12) < 0.3, NA, 7))
    }
    # Frames that some pair takes (not frame 2 of 3 two apart).
    used <- seq_len(nf) <= nf - step | seq_len(nf) > step
    flat <- which(kind != "texture" & used)
    pairs <- seq_len(nf - step)
    hit <- pairs[pairs %in% flat | (pairs + step) %in% flat]
    label <- paste("case", k, "step", step, paste(kind, collapse = " "))
    for (tileSize in list(NULL, 5)) {
      said <- warningsOf(lagMotion(a, radius = 1, patch = 3, refine = FALSE, step = step,
                                   tileSize = tileSize))
      about <- said[grepl("of `frames`", said, fixed = TRUE)]
      if (!length(flat)) {
        expect_identical(about, character(), info = label)
        next
      }
      expect_length(about, 1L)
      if (length(about) != 1L) next
      parts <- strsplit(about, ": pair", fixed = TRUE)[[1]]
      expect_identical(numbers(parts[1]), flat, info = paste(label, about))
      expect_identical(numbers(parts[2]), hit, info = paste(label, about))
    }
  }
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

test_that("default tiles for motion follow its halo, on many random grids", {
  ns <- asNamespace("veltrim")
  set.seed(41)
  blocks <- list(strips = function(nx) c(nx, 1), squares = function(nx) c(256, 256), none = function(nx) NULL)
  met <- c(comfortable = 0, whole = 0, fits = 0, tight = 0)
  for (k in 1:500) {
    nx <- sample(c(50:400, 1000:30000), 1)
    ny <- sample(c(50:400, 1000:30000), 1)
    grid <- list(extents = c(nx, ny), nt = sample(2:30, 1), fileBacked = TRUE,
                 blockSize = blocks[[sample(names(blocks), 1)]](nx))
    halo <- sample(c(0:40, 100:3000), 1)
    available <- 2^runif(1, 22, 40)
    size <- ns$defaultTileSize(grid, available, halo, cache = 0, haloWork = TRUE)
    plain <- ns$defaultTileSize(grid, available, halo, cache = 0)
    label <- sprintf("case %d: %d x %d x %d, halo %d, %.0f MB, blocks %s", k, nx, ny, grid$nt, halo,
                     available / 2^20, paste(grid$blockSize, collapse = " x "))
    room <- available * 15 / 16
    perCell <- 8 * grid$nt
    cells <- prod(as.double(grid$extents))
    if (cells * perCell * 4 < room / 8) {
      # Fits comfortably: whole, as without the halo rule.
      expect_identical(size, grid$extents, info = label)
      met["comfortable"] <- met["comfortable"] + 1
      next
    }
    if (all(7 * halo >= grid$extents)) {
      # A window at least five halos across would be the whole grid.
      expect_identical(size, as.integer(grid$extents), info = label)
      met["whole"] <- met["whole"] + 1
      next
    }
    own <- as.double(size)
    window <- pmin(grid$extents, own + 2 * halo)
    fits <- prod(pmin(grid$extents, 7 * halo)) * perCell <= room / 8
    met[if (fits) "fits" else "tight"] <- met[if (fits) "fits" else "tight"] + 1
    if (fits) {
      # Own cells at least half the window, but for the blocks' rounding.
      bands <- size[1] == nx && identical(grid$blockSize, c(nx, 1)) && own[2] < min(ny, 5 * halo)
      if (bands) expect_gte(own[2], min(ny, 2 * halo), label = label)
      else expect_true(all(own >= pmin(grid$extents, 5 * halo)), info = label)
      # No larger than such a window needs.
      expect_lte(prod(window) * perCell, max(room / 8, prod(pmin(grid$extents, plain + 2 * halo)) * perCell) +
                   2 * 256 * (max(grid$extents) + 2 * halo) * perCell, label = label)
    } else {
      # No room for more: the tiles the memory allows.
      if (size[1] != nx) expect_identical(size, plain, info = label)
    }
    # Never smaller than without the rule.
    expect_gte(prod(own), prod(as.double(plain)) - 1, label = label)
  }
  # Every branch met often.
  expect_true(all(met >= 20), info = paste(names(met), met, collapse = ", "))
})

test_that("lagMotion's default tiles follow the halo and match as the whole grid does", {
  folder <- tempfile("motion-tiles")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE), add = TRUE)
  a <- movingFrames(240, 200, 3, sx = 1, sy = -1)
  r <- terra::rast(nrows = 200, ncols = 240, nlyrs = 3, xmin = 0, xmax = 240, ymin = 0, ymax = 200)
  terra::values(r) <- matrix(a[, 200:1, ], ncol = 3)
  file <- file.path(folder, "frames.tif")
  terra::writeRaster(r, file, datatype = "FLT8S", gdal = c("TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"))
  x <- terra::rast(file)
  ns <- asNamespace("veltrim")
  # The memory this process may still take, as the tiles are cut to it,
  # and the tile size they are then cut to.
  memory <- NULL
  cut <- NULL
  suppressMessages(trace("defaultTileSize", where = ns, print = FALSE,
                         tracer = bquote({
                           available <- .(function() memory)()
                           cache <- 0
                         }),
                         exit = bquote(.(function(size) cut <<- as.integer(size))(returnValue()))))
  on.exit(suppressMessages(untrace("defaultTileSize", where = ns)), add = TRUE, after = FALSE)
  cases <- list(
    # The default pyramid's halo reaches past the grid: no tiles.
    list(args = list(), memory = 2^22, tiled = FALSE),
    # Whole-cell motion, halo 26: tiles of five halos, in whole blocks.
    list(args = list(refine = FALSE, radius = 2, patch = 5), memory = 2^24, tiled = TRUE),
    # No room for those: the tiles the memory allows, and a warning.
    list(args = list(refine = FALSE, radius = 2, patch = 5), memory = 2^23, tiled = TRUE,
         warns = "give `tileSize`"))
  for (case in cases) {
    label <- paste(deparse(case$args), case$memory)
    memory <- 2^40
    whole <- do.call(lagMotion, c(list(x), case$args))
    expect_identical(cut, c(240L, 200L), info = label)
    memory <- case$memory
    said <- warningsOf(tiled <- do.call(lagMotion, c(list(x), case$args)))
    expect_identical(terra::values(tiled), terra::values(whole), info = label)
    if (!case$tiled) {
      expect_identical(cut, c(240L, 200L), info = label)
      next
    }
    halo <- ns$motionHalo(2, 2L, 1L, FALSE, FALSE)
    expect_lt(max(cut), 240L, label = label)
    if (is.null(case$warns)) {
      expect_true(all(cut >= 5 * halo & cut %% 16L == 0L), info = paste(label, deparse(cut)))
      expect_identical(said, character(), info = label)
    } else {
      expect_true(any(grepl(case$warns, said, fixed = TRUE)), info = paste(label, said))
    }
  }
})
