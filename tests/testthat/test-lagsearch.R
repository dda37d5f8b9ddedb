# lagSearch(): rasters in, rasters out, in map units.
queen <- lagTable("queen")

# A north-up raster of the stored-order array a [x, y-from-north, layer].
terraOf <- function(a, res = c(10, 20), crs = "EPSG:32633", origin = c(5e5, 4e6)) {
  r <- terra::rast(nrows = dim(a)[2], ncols = dim(a)[1], nlyrs = dim(a)[3], crs = crs,
                   extent = terra::ext(origin[1], origin[1] + dim(a)[1] * res[1],
                                       origin[2], origin[2] + dim(a)[2] * res[2]))
  terra::values(r) <- matrix(a, ncol = dim(a)[3])
  r
}

layerValues <- function(x) {
  if (inherits(x, "SpatRaster")) return(terra::values(x))
  if (inherits(x, "stars")) return(sapply(names(x), function(n) as.vector(x[[n]])))
  matrix(x, ncol = dim(x)[length(dim(x))], dimnames = list(NULL, dimnames(x)[[length(dim(x))]]))
}

test_that("an array search gives the compiled search's indices, draws and scores", {
  set.seed(4)
  for (case in 1:20) {
    z <- array(sample(0:2, 7 * 6 * 3, TRUE), c(7, 6, 3))
    lags <- queen[sample(8, sample(2:8, 1)), , drop = FALSE]
    got <- withSeed(case, lagSearch(z, lags))
    want <- withSeed(case, argmaxLagIndexSqDiff(z, lags))
    expect_identical(got$seed, want$seed)
    expect_identical(dimnames(got$value)[[3]], c("index", "dx", "dy", "distance", "bearing", "score"))
    expect_identical(got$value[, , "index"], array(as.double(want$value), dim(want$value)))
    # The score is the chosen lag's sum of squares, bit for bit.
    for (c in which(!is.na(want$value))) {
      i <- want$value[c]
      cell <- arrayInd(c, dim(want$value))
      z0 <- z[cell[1], cell[2], ]
      zl <- z[cell[1] + lags[i, 1], cell[2] + lags[i, 2], ]
      expect_identical(got$value[, , "score"][c], sequentialSumSq(z0, zl))
      expect_identical(got$value[, , "dx"][c], unname(lags[i, 1]))
    }
  }
})

test_that("a terra raster is searched in stored order with the north column negated", {
  skip_if_not_installed("terra")
  set.seed(5)
  a <- array(sample(0:3, 9 * 8 * 4, TRUE), c(9, 8, 4))
  r <- terraOf(a)
  lags <- lagTable("square", radius = 2)
  flipped <- lags
  flipped[, 2] <- -flipped[, 2]
  for (seed in 1:5) {
    got <- withSeed(seed, lagSearch(r, lags))
    want <- withSeed(seed, argmaxLagIndexSqDiff(array(terra::values(r), c(9, 8, 4)), flipped))
    expect_identical(got$seed, want$seed)
    expect_identical(as.vector(terra::values(got$value$index)), as.double(want$value))
  }
  out <- got$value
  expect_s4_class(out, "SpatRaster")
  expect_identical(names(out), c("index", "dx", "dy", "distance", "bearing", "score"))
  expect_equal(as.vector(terra::ext(out)), as.vector(terra::ext(r)))
  expect_identical(terra::res(out), terra::res(r))
  expect_identical(terra::crs(out), terra::crs(r))
  # Layers in map units: dx east, dy north, bearing clockwise from north.
  v <- terra::values(out)
  ok <- !is.na(v[, "index"])
  expect_equal(v[ok, "dx"], lags[v[ok, "index"], 1] * 10)
  expect_equal(v[ok, "dy"], lags[v[ok, "index"], 2] * 20)
  expect_equal(v[ok, "distance"], sqrt(v[ok, "dx"]^2 + v[ok, "dy"]^2))
  expect_equal(v[ok, "bearing"], (atan2(v[ok, "dx"], v[ok, "dy"]) * 180 / pi) %% 360)
  expect_true(all(is.na(v[!ok, ])))
})

test_that("a shifted real scene gives its shift in map units, through terra and through stars", {
  skip_if_not_installed("terra")
  skip_if_not_installed("stars")
  scene <- terra::rast(system.file("tif/L7_ETMs.tif", package = "stars"))
  nx <- terra::ncol(scene)
  ny <- terra::nrow(scene)
  res <- terra::res(scene)
  # Band b at the cell (column i from the west, row j from the south) takes
  # the scene's values at position 2 i - 3 j: every series repeats exactly 3
  # cells east and 2 north. A small ramp keeps other positions apart where
  # the scene is flat.
  i <- rep(seq_len(nx), times = ny)
  j <- rep(ny:1, each = nx)
  p <- 2 * i - 3 * j + 3 * ny + 1000
  shifted <- terra::rast(scene)
  terra::values(shifted) <- terra::values(scene)[p, ] + p / 1000
  file <- tempfile(fileext = ".tif")
  on.exit(unlink(file))
  terra::writeRaster(shifted, file, datatype = "FLT8S")
  lags <- lagTable("square", radius = 3)
  set.seed(9)
  viaTerra <- lagSearch(terra::rast(file), lags)
  set.seed(9)
  viaStars <- lagSearch(stars::read_stars(file), lags)
  expect_s3_class(viaStars, "stars")
  v <- layerValues(viaTerra)
  expect_identical(unname(layerValues(viaStars)), unname(v))
  ok <- !is.na(v[, "index"])
  margin <- ceiling(3 * sqrt(2))  # the longest lag of the square is its diagonal
  expect_equal(sum(ok), (nx - 2 * margin) * (ny - 2 * margin))
  east <- v[ok, "dx"] > 0
  expect_true(all(lags[v[ok, "index"], 1] == ifelse(east, 3, -3)))
  expect_true(all(v[ok, "dx"] == ifelse(east, 3, -3) * res[1]))
  expect_true(all(v[ok, "dy"] == ifelse(east, 2, -2) * res[2]))
  expect_equal(v[ok, "bearing"], ifelse(east, 56.30993, 236.30993), tolerance = 1e-6)
  expect_equal(v[ok, "distance"], rep(sqrt(13) * res[1], sum(ok)))
  expect_true(all(v[ok, "score"] == 0))
  # Both senses occur: the tie between them is drawn.
  expect_true(any(east) && any(!east))
})

test_that("distances on a longitude/latitude grid are great-circle distances", {
  skip_if_not_installed("terra")
  set.seed(6)
  a <- array(rnorm(40 * 30 * 3), c(40, 30, 3))
  r <- terraOf(a, res = c(0.5, 0.5), crs = "EPSG:4326", origin = c(10, 40))
  out <- terra::values(lagSearch(r, lagTable("square", radius = 2)))
  centres <- terra::xyFromCell(r, seq_len(terra::ncell(r)))
  ok <- !is.na(out[, "index"])
  # Spherical law of cosines, a formula of its own.
  rad <- pi / 180
  lon0 <- centres[ok, 1] * rad
  lat0 <- centres[ok, 2] * rad
  lon1 <- lon0 + out[ok, "dx"] * rad
  lat1 <- lat0 + out[ok, "dy"] * rad
  want <- 6371008.8 * acos(pmin(1, sin(lat0) * sin(lat1) + cos(lat0) * cos(lat1) * cos(lon1 - lon0)))
  expect_lt(max(abs(out[ok, "distance"] / want - 1)), 1e-3)
  expect_true(all(out[ok, "bearing"] >= 0 & out[ok, "bearing"] < 360))
})

# A reference of the correlation score, cell by cell.
referenceCorrelation <- function(z, lags) {
  d <- dim(z)
  out <- array(NA_integer_, d[1:2])
  for (x in 1:d[1]) for (y in 1:d[2]) {
    ends <- cbind(x + lags[, 1], y + lags[, 2])
    inside <- ends[, 1] >= 1 & ends[, 1] <= d[1] & ends[, 2] >= 1 & ends[, 2] <= d[2]
    r <- rep(NA_real_, nrow(lags))
    for (i in which(inside)) {
      r[i] <- suppressWarnings(cor(z[x, y, ], z[ends[i, 1], ends[i, 2], ]))
    }
    if (any(!is.na(r))) out[x, y] <- which.max(r)
  }
  out
}

test_that("the correlation score picks the most correlated neighbour", {
  set.seed(7)
  for (case in 1:10) {
    z <- array(rnorm(6 * 5 * 4), c(6, 5, 4))
    flat <- arrayInd(sample(30, 2), c(6, 5))
    for (k in 1:2) z[flat[k, 1], flat[k, 2], ] <- 1  # series without variation
    z[cbind(sample(6, 1), sample(5, 1), 2)] <- NA
    got <- lagSearch(z, queen, score = "correlation", border = "partial")
    expect_identical(got[, , "index"], array(as.double(referenceCorrelation(z, queen)), c(6, 5)))
    ok <- which(!is.na(got[, , "index"]))
    cell <- arrayInd(ok[1], c(6, 5))
    i <- got[, , "index"][ok[1]]
    expect_equal(got[, , "score"][ok[1]],
                 cor(z[cell[1], cell[2], ], z[cell[1] + queen[i, 1], cell[2] + queen[i, 2], ]))
  }
})

test_that("border = \"partial\" searches every cell with the lags that stay inside", {
  set.seed(8)
  for (case in 1:20) {
    d <- c(sample(1:6, 2, TRUE), sample(1:3, 1))
    z <- array(sample(0:2, prod(d), TRUE), d)
    lags <- rbind(queen, c(2, 0), c(0, -2))
    pad <- array(NA_real_, d + c(4, 4, 0))
    pad[2 + seq_len(d[1]), 2 + seq_len(d[2]), ] <- z
    got <- withSeed(case, lagSearch(z, lags, border = "partial"))
    want <- withSeed(case, referenceSearch(pad, lags))
    expect_identical(got$value[, , "index", drop = FALSE],
                     array(as.double(want$value[2 + seq_len(d[1]), 2 + seq_len(d[2])]), c(d[1:2], 1),
                           dimnames = list(NULL, NULL, "index")))
    expect_identical(got$seed, want$seed)
  }
})

test_that("wrap = TRUE takes neighbours across the antimeridian", {
  skip_if_not_installed("terra")
  set.seed(10)
  # Each column's series is a point on a circle, at uneven steps around it;
  # rows differ a lot, so each cell matches the nearer of its east and west
  # neighbours: west where the step from the west is the smaller one. The
  # steps close the circle across the antimeridian.
  nx <- 36
  step <- runif(nx, 0.5, 1.5)
  angle <- cumsum(step) / sum(step) * 2 * pi  # step[x] leads from column x - 1 to x
  a <- array(0, c(nx, 5, 3))
  for (y in 1:5) a[, y, ] <- cbind(cos(angle), sin(angle), 10 * y)
  r <- terraOf(a, res = c(10, 36), crs = "EPSG:4326", origin = c(-180, -90))
  out <- terra::values(lagSearch(r, lagTable("rook"), wrap = TRUE))
  west <- step < c(step[-1], step[1])
  want <- rep(ifelse(west, 270, 90), 5)
  want[c(1:nx, 4 * nx + 1:nx)] <- NA  # rows at the poles keep their border
  expect_identical(out[, "bearing"] > 180, want > 180)
  # Without wrapping, the first and last columns are border cells.
  plain <- terra::values(lagSearch(r, lagTable("rook")))
  expect_true(all(is.na(plain[rep(c(1, nx), 5) + rep(0:4 * nx, each = 2), "index"])))
  expect_error(lagSearch(terraOf(a, res = c(1, 1), crs = "EPSG:4326"), queen, wrap = TRUE),
               "spans 360 degrees")
})

test_that("a scoring function runs with further arguments and gives its best score", {
  weighted <- function(z0, zLagged, w) rowSums(sweep(zLagged, 2, z0)^2) * w
  set.seed(11)
  z <- array(rnorm(6 * 6 * 3), c(6, 6, 3))
  got <- lagSearch(z, queen, score = weighted, minimize = TRUE, w = 2)
  plain <- lagSearch(z, queen)
  expect_identical(got[, , "index"], plain[, , "index"])
  expect_equal(got[, , "score"], 2 * plain[, , "score"])
})

test_that("stars objects with units and a time dimension are accepted", {
  skip_if_not_installed("stars")
  set.seed(12)
  a <- array(rnorm(8 * 7 * 5), c(8, 7, 5))
  s <- stars::st_as_stars(terraOf(a))
  s[[1]] <- units::set_units(s[[1]], "K", mode = "standard")
  s <- stars::st_set_dimensions(s, 3, values = as.POSIXct("2020-01-01", tz = "UTC") + 3600 * 0:4,
                                names = "time")
  expect_true(stars::st_dimensions(s)$y$delta < 0)
  set.seed(1)
  got <- lagSearch(s, queen)
  set.seed(1)
  flipped <- queen
  flipped[, 2] <- -flipped[, 2]
  want <- argmaxLagIndexSqDiff(a, flipped)
  expect_identical(as.vector(got$index), as.double(want))
})

test_that("lagSearch refuses what it cannot search, naming the argument", {
  z <- array(0, c(5, 5, 2))
  cases <- list(
    list(quote(lagSearch(list(1))), "`x` must be a terra SpatRaster, a stars object or a numeric array"),
    list(quote(lagSearch(z, score = "corr")),
         "`score` must be \"sqdiff\", \"correlation\" or a function, not \"corr\""),
    list(quote(lagSearch(z, score = function(a, b) 1)), "`minimize` must be given with a scoring function"),
    list(quote(lagSearch(z, minimize = FALSE)), "`minimize` cannot be changed for score = \"sqdiff\""),
    list(quote(lagSearch(z, border = "all")),
         "`border` must be \"interior\" or \"partial\", not \"all\""),
    list(quote(lagSearch(z, wrap = NA)), "`wrap` must be TRUE or FALSE"),
    list(quote(lagSearch(z, wrap = TRUE)), "spans 360 degrees"),
    list(quote(lagSearch(z, score = "sqdiff", w = 1)), "passed to a scoring function"),
    list(quote(lagSearch(z, matrix(1, 1, 1))), "`lags` has 1 column but `x` has 2 grid axes"),
    # Extra columns would only make lags that point at the cell itself.
    list(quote(lagSearch(z, lagTable("queen", axes = 3))),
         "`lags` has 3 columns but `x` has 2 grid axes: give one column per grid axis"),
    list(quote(lagSearch(terraOf(z), lagTable("queen", axes = 3))),
         "`lags` has 3 columns but `x` has 2 grid axes"),
    # A scoring function must give one score per lag.
    list(quote(lagSearch(z, score = function(z0, zLagged) sum(zLagged), minimize = TRUE)),
         "`score` must return one score per lag (8), but it returned 1 score;"),
    list(quote(lagSearch(z, score = function(z0, zLagged) c(rowSums(zLagged), 0), minimize = TRUE)),
         "`score` must return one score per lag (8), but it returned 9 scores"),
    list(quote(lagSearch(terraOf(z), score = function(z0, zLagged) 1, minimize = TRUE, tileSize = 2)),
         "but it returned 1 score"),
    list(quote(lagSearch(z, score = function(z0, zLagged) letters[1:8], minimize = TRUE)),
         "`score` must return a numeric vector of scores, but it returned a character"),
    list(quote(lagSearch(z, rbind(c(1, 0), c(NA, 1)), score = function(a, b) rowSums(b),
                         minimize = TRUE)), "`lags` must be finite, but lags[2, 1] is NA"),
    list(quote(lagSearch(z, rbind(c(1, 0), c(0, NaN)), border = "partial")),
         "`lags` must be finite, but lags[2, 2] is NaN"),
    list(quote(lagSearch(z, queen[0, ], score = function(a, b) rowSums(b), minimize = TRUE)),
         "`lags` has no rows"),
    list(quote(lagSearch(categorical(), queen)),
         "`x` is a categorical SpatRaster (layers with factor levels)"),
    list(quote(lagSearch(terraOf(z), filename = file.path(tempdir(), "out.img"))),
         "`filename` must end in .tif or .tiff (results are written band by band as GeoTIFF) or .nc (CF NetCDF), not"),
    list(quote(lagSearch(terraOf(z), filename = file.path(tempdir(), "out.grd"))),
         "`filename` must end in .tif or .tiff"),
    # A correlation needs two values of each series.
    list(quote(lagSearch(z[, , 1, drop = FALSE], score = "correlation")),
         "score = \"correlation\" needs at least 2 layers in `x` (a correlation of one value is undefined), but `x` has 1"),
    list(quote(lagSearch(terraOf(z)[[1]], score = "correlation", tileSize = 2)), "but `x` has 1"),
    # A series of no values has nothing to compare.
    list(quote(lagSearch(z[, , 0, drop = FALSE])),
         "`x` has no layers: lagSearch() compares each cell's series of values (its layers) with its neighbours', and needs at least one"),
    list(quote(lagSearch(z[, , 0, drop = FALSE], score = function(a, b) rowSums(b), minimize = TRUE,
                         tileSize = 2)), "`x` has no layers"),
    # Lags that leave no cell to search.
    list(quote(lagSearch(z, rbind(c(5, 0), c(0, -3)))),
         paste0("`lags` leave no cell of `x` (5 x 5 cells) with every lag inside the grid: the longest ",
                "lag (5 cells) leaves a border of 5 cells unsearched on every side, so `x` needs at ",
                "least 11 cells along each axis; use shorter lags or border = \"partial\"")),
    list(quote(lagSearch(z[1:3, 1:3, ], queen)),
         "(3 x 3 cells) with every lag inside the grid: the longest lag (1.41 cells) leaves a border of 2 cells"),
    list(quote(lagSearch(z[1:3, 1:3, ], queen, tileSize = 2)), "use shorter lags or border = \"partial\""),
    list(quote(lagSearch(z, rbind(c(5, 0), c(0, -6)), border = "partial")),
         paste0("`lags` all leave `x` (5 x 5 cells) from every cell, so no cell would have a score: ",
                "lags[1, 1] rounds to 5 cells, and `x` has 5 along that axis; use lags shorter than the grid")),
    list(quote(lagSearch(z, rbind(c(5.5, 0)), border = "partial")), "lags[1, 1] rounds to 6 cells, and `x` has 5"),
    # Misspelt arguments reach `...`.
    list(quote(lagSearch(z, tilesize = 2)),
         paste0("lagSearch() has no argument `tilesize` (did you mean `tileSize`?): arguments in ",
                "`...` are passed to a scoring function, but score = \"sqdiff\"")),
    list(quote(lagSearch(z, boarder = "partial")), "no argument `boarder` (did you mean `border`?)"),
    list(quote(lagSearch(z, file = "out.tif")), "no argument `file` (did you mean `filename`?)"),
    list(quote(lagSearch(z, scores = "correlation")), "no argument `scores` (did you mean `score`?)"),
    list(quote(lagSearch(z, score = "correlation", tilesize = 2, Wrap = TRUE)),
         "no arguments `tilesize` (did you mean `tileSize`?) and `Wrap` (did you mean `wrap`?)"),
    list(quote(lagSearch(z, weights = 1:9)),
         "lagSearch() has no argument `weights`: arguments in `...` are passed to a scoring function"),
    list(quote(lagSearch(z, queen, "sqdiff", NULL, "partial")),
         "lagSearch() has no further unnamed argument (\"partial\"): arguments in `...` are passed to a scoring function"),
    # A lag table named instead of built.
    list(quote(lagSearch(z, "rook")),
         "`lags` must be a lag table, not \"rook\": use lagTable(\"rook\")"),
    list(quote(lagSearch(terraOf(z), "disc")), "use lagTable(\"disc\")")
  )
  categorical <- function() {
    r <- terraOf(array(rep(1:2, length.out = 50), c(5, 5, 2)))
    levels(r) <- list(data.frame(id = 1:2, cover = c("forest", "water")),
                      data.frame(id = 1:2, cover = c("forest", "water")))
    r
  }
  expect_error(lagSearch(z, score = function(z0, zLagged) 1, minimize = TRUE),
               class = "veltrim_error_argument")
  expect_error(lagSearch(z[, , 0, drop = FALSE]), class = "veltrim_error_argument")
  expect_silent(lagSearch(as.numeric(categorical()), queen))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("with border = \"partial\", a scoring function never gets a lag off the grid", {
  # na.rm = TRUE scores the rows of NA of lags that leave the grid 0, the best
  # score there is; such lags must still never be chosen, so the result is
  # that of the squared differences, where they are missing.
  naRm <- function(z0, zLagged) {
    s <- numeric(nrow(zLagged))
    for (t in seq_along(z0)) s <- s + ifelse(is.na(zLagged[, t]), 0, (zLagged[, t] - z0[t])^2)
    s
  }
  set.seed(21)
  a <- array(rnorm(9 * 7 * 3), c(9, 7, 3))
  lags <- lagTable("square", radius = 2)
  want <- lagSearch(a, lags, border = "partial")
  got <- lagSearch(a, lags, score = naRm, minimize = TRUE, border = "partial")
  expect_identical(got[, , c("index", "score")], want[, , c("index", "score")])
  # Tiles, whose windows hold real cells as well as padding, and a globe,
  # where lags across the antimeridian stay on the grid.
  cases <- list(list(r = terraOf(a), wrap = FALSE, size = 4),
                list(r = terraOf(a, res = c(40, 20), crs = "EPSG:4326", origin = c(-180, -70)),
                     wrap = TRUE, size = NULL),
                list(r = terraOf(a, res = c(40, 20), crs = "EPSG:4326", origin = c(-180, -70)),
                     wrap = TRUE, size = 5))
  for (case in cases) {
    want <- lagSearch(case$r, lags, border = "partial", wrap = case$wrap)
    got <- lagSearch(case$r, lags, score = naRm, minimize = TRUE, border = "partial",
                     wrap = case$wrap, tileSize = case$size)
    expect_identical(terra::values(got[[c("index", "score")]]),
                     terra::values(want[[c("index", "score")]]), info = deparse(case[-1]))
  }
  # With ties, the draws agree too: a tile's window reaches a cell beyond the
  # reach of its lags, and cells beyond the grid there must not be scored
  # (and draw) either.
  set.seed(22)
  tied <- terraOf(array(sample(0:2, 10 * 9 * 2, TRUE), c(10, 9, 2)))
  for (border in c("partial", "interior")) {
    for (size in list(NULL, 2, 3)) {
      want <- withSeed(4, lagSearch(tied, lags, border = border, tileSize = size))
      got <- withSeed(4, lagSearch(tied, lags, score = naRm, minimize = TRUE, border = border,
                                   tileSize = size))
      expect_identical(got$seed, want$seed)
      expect_identical(terra::values(got$value), terra::values(want$value),
                       info = paste(border, deparse(size)))
    }
  }
})

test_that("lags longer than the grid are searched where some cell has a score", {
  set.seed(24)
  z <- array(rnorm(5 * 4 * 2), c(5, 4, 2))
  # No interior cell, but with border = "partial" the shorter lag scores.
  long <- rbind(c(7, 0), c(1, 0))
  got <- lagSearch(z, long, border = "partial")
  expect_identical(got[, , "index"], array(ifelse(row(z[, , 1]) < 5, 2, NA), c(5, 4)))
  # Wrapped east-west, a lag longer than the grid's width goes round the globe.
  skip_if_not_installed("terra")
  r <- terra::rast(aperm(z, c(2, 1, 3)), extent = terra::ext(-180, 180, -20, 20), crs = "EPSG:4326")
  around <- terra::values(lagSearch(r, rbind(c(7, 0)), border = "partial", wrap = TRUE))
  expect_false(anyNA(around[, "index"]))
})

test_that("a zero lag in the table is warned of where it always wins", {
  set.seed(25)
  z <- array(rnorm(6 * 6 * 3), c(6, 6, 3))
  withZero <- lagTable("queen", zero = TRUE)
  cases <- list(
    list(quote(lagSearch(z, withZero)),
         paste0("`lags` include the zero lag (row 5), whose squared difference is always 0, the best ",
                "there is: every cell picks it. Leave it out (lagTable() without zero = TRUE) to ",
                "compare each cell with its neighbours")),
    list(quote(lagSearch(z, withZero, score = "correlation", border = "partial")),
         "the zero lag (row 5), whose correlation is always 1, the best there is"),
    # Steps are rounded to whole cells: this lag is the zero lag too.
    list(quote(lagSearch(z, rbind(c(1, 0), c(0.4, -0.2)))), "the zero lag (row 2)")
  )
  for (case in cases) {
    expect_warning(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
  picked <- suppressWarnings(lagSearch(z, withZero))[, , "index"]
  expect_true(all(picked[!is.na(picked)] == 5))
  # A scoring function decides for itself what the zero lag scores.
  expect_silent(lagSearch(z, withZero, score = function(z0, zLagged) rowSums(sweep(zLagged, 2, z0)^2),
                          minimize = FALSE))
  expect_silent(lagSearch(z, queen))
})

test_that("infinite values become missing and nothing else changes, whatever else a vector holds", {
  cases <- list(
    list(x = c(1, Inf, -Inf, NA, NaN), want = c(1, NA, NA, NA, NaN)),
    list(x = c(Inf, Inf), want = c(NA_real_, NA_real_)),   # only infinite
    list(x = c(NA, -Inf), want = c(NA_real_, NA_real_)),
    list(x = c(NA_real_, NaN), want = c(NA_real_, NaN)),   # all missing
    list(x = numeric(), want = numeric()),
    list(x = c(2L, NA), want = c(2L, NA)),                 # integers have no infinity
    list(x = array(c(0, -Inf, 3, 4), c(2, 2)), want = array(c(0, NA, 3, 4), c(2, 2))))
  for (case in cases) {
    expect_identical(veltrim:::infiniteAsMissing(case$x), case$want, info = deparse(case$x))
  }
})

test_that("infinite values count as missing, on the whole grid and tile by tile", {
  skip_if_not_installed("terra")
  set.seed(26)
  a <- array(rnorm(9 * 8 * 3), c(9, 8, 3))
  # Cells inside and on the border, in the first and the last layer.
  at <- cbind(c(4, 6, 1, 9), c(4, 5, 7, 2), c(1, 3, 3, 1))
  infinite <- a
  infinite[at] <- c(Inf, -Inf, Inf, -Inf)
  missing <- a
  missing[at] <- NA
  sqdiff <- function(z0, zLagged) rowSums(sweep(zLagged, 2, z0)^2)
  cases <- expand.grid(score = c("sqdiff", "correlation", "function"),
                       border = c("interior", "partial"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    score <- if (case$score == "function") sqdiff else case$score
    minimize <- if (case$score == "function") TRUE
    label <- paste(case$score, case$border)
    want <- lagSearch(missing, queen, score = score, minimize = minimize, border = case$border)
    expect_true(all(is.na(want[, , "index"][at[, 1:2]])), info = label)
    if (case$score == "sqdiff") {
      # The array search keeps its own rule: only NA and NaN are missing there.
      expect_false(anyNA(argmaxLagIndexSqDiff(infinite, queen)[cbind(4, 4)]))
    }
    expect_identical(lagSearch(infinite, queen, score = score, minimize = minimize,
                               border = case$border), want, info = label)
    whole <- terra::values(lagSearch(terraOf(missing), queen, score = score, minimize = minimize,
                                     border = case$border))
    for (size in list(NULL, 4, c(3, 5))) {
      got <- lagSearch(terraOf(infinite), queen, score = score, minimize = minimize,
                       border = case$border, tileSize = size)
      expect_identical(terra::values(got), whole, info = paste(label, deparse(size)))
    }
  }
})
