# lagAdvect(): frames moved along a motion field.

# A motion result of one pair for an array grid, u and v in cells.
arrayMotion <- function(u, v) {
  d <- dim(u)
  array(c(u, v), c(d, 2, 1), dimnames = list(NULL, NULL, c("u", "v"), NULL))
}

test_that("a frame moves along the field: exactly for whole cells and for linear fields", {
  nx <- 30L
  ny <- 20L
  set.seed(3)
  frame <- matrix(rnorm(nx * ny), nx, ny)
  out <- lagAdvect(frame, arrayMotion(matrix(2, nx, ny), matrix(-1, nx, ny)), steps = 2)
  expect_identical(dim(out), c(nx, ny, 2L))
  # Each step: the value from (x - 2, y + 1); beyond the grid, missing.
  expect_identical(out[3:nx, 1:(ny - 1), 1], frame[1:(nx - 2), 2:ny])
  expect_identical(out[5:nx, 1:(ny - 2), 2], frame[1:(nx - 4), 3:ny])
  expect_true(all(is.na(out[1:2, , 1])) && all(is.na(out[, ny, 1])))
  # Bilinear values are exact on a linear field, whatever the fraction.
  ramp <- outer(1:nx, 1:ny, function(x, y) 0.3 * x - 0.7 * y)
  u <- matrix(runif(nx * ny, -1, 1), nx, ny)
  v <- matrix(runif(nx * ny, -1, 1), nx, ny)
  moved <- lagAdvect(ramp, arrayMotion(u, v))[, , 1]
  inside <- 2:(nx - 1)
  expect_equal(moved[inside, 2:(ny - 1)], (ramp - 0.3 * u + 0.7 * v)[inside, 2:(ny - 1)])
})

test_that("missing values stay missing, and cells without motion stay put", {
  frame <- matrix(1:100 + 0, 10, 10)
  frame[5, 5] <- NA
  u <- matrix(0.5, 10, 10)
  u[8, ] <- NA
  out <- lagAdvect(frame, arrayMotion(u, matrix(0, 10, 10)))[, , 1]
  # Cells (5, 5) and (6, 5) come from between 4.5 and 5.5: both touch (5, 5).
  expect_true(all(is.na(out[5:6, 5])))
  expect_identical(sum(is.na(out)), 2L + 10L)  # and the first column, from beyond the edge
  expect_identical(out[8, ], frame[8, ])
})

test_that("terra and stars frames move as arrays do, with their time stamps", {
  skip_if_not_installed("terra")
  skip_if_not_installed("stars")
  field <- function(x, y) sin(x / 3) * cos(y / 4) + sin((x + y) / 7)
  frames <- array(0, c(40, 30, 3))
  for (t in 1:3) frames[, , t] <- outer(1:40 - 2 * t, 1:30 + t, field)
  r <- terra::rast(nrows = 30, ncols = 40, nlyrs = 3, crs = "EPSG:32633",
                   extent = terra::ext(0, 4000, 0, 3000))
  terra::values(r) <- matrix(frames[, 30:1, ], ncol = 3)
  terra::time(r) <- as.POSIXct("2024-01-01", tz = "UTC") + c(0, 600, 1200)
  motion <- lagMotion(r[[1:2]], refine = FALSE)
  ahead <- lagAdvect(r[[2]], motion, steps = 2, by = 600)
  expect_s4_class(ahead, "SpatRaster")
  expect_equal(terra::nlyr(ahead), 2)
  expect_equal(terra::time(ahead), terra::time(r)[2] + c(600, 1200))
  viaArray <- lagAdvect(frames[, , 2], lagMotion(frames[, , 1:2], refine = FALSE), steps = 2)
  expect_equal(terra::values(ahead[[1]], mat = FALSE), as.vector(viaArray[, 30:1, 1]))
  s <- stars::st_as_stars(r)
  moved <- lagAdvect(s[, , , 2], lagMotion(s[, , , 1:2], refine = FALSE), by = 600)
  expect_s3_class(moved, "stars")
  # Its steps, stamped as the SpatRaster's layers are.
  steps <- lagAdvect(s[, , , 2], lagMotion(s[, , , 1:2], refine = FALSE), steps = 2, by = 600)
  expect_identical(names(stars::st_dimensions(steps))[3], "step")
  expect_equal(stars::st_get_dimension_values(steps, "step"), terra::time(ahead))
  expect_equal(as.vector(moved[[1]]), terra::values(ahead[[1]], mat = FALSE))
  # The field written to a file moves the frame as it does in memory, as a
  # stars proxy and as a SpatRaster.
  files <- c(tempfile(fileext = ".tif"), tempfile(fileext = ".tif"))
  on.exit(unlink(files), add = TRUE)
  proxy <- lagMotion(s[, , , 1:2], refine = FALSE, filename = files[1], datatype = "FLT8S")
  expect_s3_class(proxy, "stars_proxy")
  expect_identical(attr(proxy, "units")[c("u_1", "score_1")], c(u_1 = "m/s", score_1 = ""))
  expect_equal(lagAdvect(s[, , , 2], proxy, by = 600), moved)
  written <- lagMotion(r[[1:2]], refine = FALSE, filename = files[2], datatype = "FLT8S")
  expect_equal(terra::values(lagAdvect(r[[2]], written, steps = 2, by = 600)), terra::values(ahead))
})

test_that("lagAdvect refuses what it cannot move, naming the argument", {
  # Noise for frames: the motion is arbitrary, and lagMotion() says so.
  motion <- suppressWarnings(lagMotion(array(runif(800), c(20, 20, 2)), refine = FALSE))
  frame <- matrix(runif(400), 20, 20)
  cases <- list(
    list(quote(lagAdvect(frame, motion, steps = 0)), "`steps` must be a whole number of at least 1"),
    list(quote(lagAdvect(frame, motion, by = -1)), "`by` must be a positive number"),
    list(quote(lagAdvect(frame[1:10, ], motion)),
         "`motion` must be on the grid of `x` (10 x 20 cells of 1 x 1), not 20 x 20 cells of 1 x 1"),
    list(quote(lagAdvect(array(0, c(20, 20, 2)), motion)), "`x` must be one frame, not 2 layers"),
    list(quote(lagAdvect(frame, suppressWarnings(lagMotion(array(runif(1200), c(20, 20, 3)),
                                                           refine = FALSE)))),
         "`motion` holds 2 pairs of frames: give `pair =` one of 1, 2"),
    list(quote(lagAdvect(frame, array(0, c(20, 20, 1, 1), dimnames = list(NULL, NULL, "w", NULL)))),
         "`motion` must be a result of lagMotion(), with layers u and v"),
    list(quote(lagAdvect(frame, list(u = 1, v = 2))),
         "`motion` must be a result of veltrim: a SpatRaster, a stars object or an array [x, y, layer] (or [x, y, layer, pair]), not a list of length 2"),
    list(quote(lagAdvect(frame, matrix(1, 20, 20))), "`motion` must be a result of veltrim"),
    list(quote(lagAdvect(matrix("a", 20, 20), motion)),
         "`x` must be numeric (double, integer or logical), not a character array with dim 20 x 20 x 1")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("a field of whole cells in metres per second moves whole cells, edge column included", {
  skip_if_not_installed("terra")
  # 1 km cells and frames 60 s apart: u * by / res is 1 but for its last
  # bit, and the departure points are whole cells but for rounding.
  r <- terra::rast(nrows = 6, ncols = 10, crs = "EPSG:32633", extent = terra::ext(0, 1e4, 0, 6e3))
  terra::values(r) <- seq_len(60)
  cases <- list(list(u = 1000 / 60, v = 0, shift = c(1, 0)),
                list(u = 0, v = -1000 / 60, shift = c(0, 1)),
                list(u = 2000 / 60, v = 1000 / 60, shift = c(2, -1)))
  for (case in cases) {
    motion <- c(terra::rast(r, vals = case$u), terra::rast(r, vals = case$v))
    names(motion) <- c("u", "v")
    out <- lagAdvect(r, motion, steps = 3, by = 60)
    frame <- terra::as.matrix(r, wide = TRUE)
    for (k in 1:3) {
      # Shifted k times: rows from the north, columns from the west.
      expected <- matrix(NA_real_, 6, 10)
      sx <- k * case$shift[1]
      sy <- k * case$shift[2]
      rows <- max(1, 1 + sy):min(6, 6 + sy)
      cols <- max(1, 1 + sx):min(10, 10 + sx)
      expected[rows, cols] <- frame[rows - sy, cols - sx]
      expect_identical(terra::as.matrix(out[[k]], wide = TRUE), expected,
                       info = paste("step", k, "u", case$u, "v", case$v))
    }
  }
})

test_that("lagAdvect() says how the grid of `motion` differs from that of `x`", {
  skip_if_not_installed("terra")
  r <- function(crs = "EPSG:32633", e = c(0, 8000, 0, 5000)) {
    terra::rast(nrows = 5, ncols = 8, crs = crs, extent = terra::ext(e), vals = 1)
  }
  field <- function(...) {
    m <- c(r(...), r(...))
    names(m) <- c("u", "v")
    m
  }
  lead <- "`motion` must be on the grid of `x`"
  expectRefusals(list(
    refusal(quote(lagAdvect(r(), field(crs = "EPSG:32634"))), "veltrim_error_argument",
            exact = paste0(lead, ": `motion` is in the coordinate reference system WGS 84 / UTM zone ",
                           "34N and `x` in WGS 84 / UTM zone 33N; project one onto the grid of the ",
                           "other first (terra::project(), stars::st_warp())")),
    refusal(quote(lagAdvect(r(), field(e = c(0, 8000, 1000, 6000)))), "veltrim_error_argument",
            exact = paste0(lead, ": `motion` covers 0, 8000, 1000, 6000 and `x` 0, 8000, 0, 5000 ",
                           "(xmin, xmax, ymin, ymax); resample one onto the grid of the other first ",
                           "(terra::resample(), stars::st_warp())")),
    refusal(quote(lagAdvect(matrix(1, 8, 5), field())), "veltrim_error_argument",
            exact = paste0(lead, ": `motion` is a terra SpatRaster and `x` an array; give both as ",
                           "rasters, or both as arrays [x, y, layer]"))))
})
