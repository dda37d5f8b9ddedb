# plotLagField(): every kind of result is drawn with north up, in map units.
withNullDevice <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expr
}

test_that("results of every kind are drawn as arrows in map units", {
  set.seed(13)
  a <- array(rnorm(12 * 10 * 4), c(12, 10, 4))  # stored order, rows from the north
  lags <- lagTable("queen")
  fromArray <- lagSearch(a, lags)
  drawn <- withNullDevice(plotLagField(fromArray, thin = 1))
  # Arrays: first axis east, second north, as stored.
  ok <- !is.na(fromArray[, , "dx"])
  expect_identical(nrow(drawn), sum(ok))
  expect_equal(drawn$dx, fromArray[, , "dx"][ok])
  kinds <- list()
  if (requireNamespace("terra", quietly = TRUE)) {
    r <- terra::rast(nrows = 10, ncols = 12, nlyrs = 4, crs = "EPSG:32633",
                     extent = terra::ext(0, 1200, 0, 2000))
    terra::values(r) <- matrix(a, ncol = 4)
    kinds$terra <- r
    if (requireNamespace("stars", quietly = TRUE)) kinds$stars <- stars::st_as_stars(r)
  }
  for (kind in names(kinds)) {
    set.seed(1)
    found <- lagSearch(kinds[[kind]], lags)
    drawn <- withNullDevice(plotLagField(found, thin = 1, layer = "score"))
    # North up: the stored first row (north) is drawn at the largest y.
    expect_equal(sort(unique(drawn$y)), seq(500, 1500, by = 200), info = kind)
    expect_equal(sort(unique(drawn$x)), seq(250, 950, by = 100), info = kind)
    # Each arrow is the displacement of the cell it starts from.
    row <- (2000 - drawn$y + 100) / 200
    col <- (drawn$x + 50) / 100
    dx <- if (kind == "terra") terra::values(found$dx) else as.vector(found$dx)
    expect_equal(drawn$dx, dx[(row - 1) * 12 + col], info = kind)
  }
  # Lag indices with their table, and displacement arrays, as before.
  best <- argmaxLagIndexSqDiff(a, lags)
  expect_identical(nrow(withNullDevice(plotLagField(best, lags, thin = 1))), sum(!is.na(best)))
  disp <- lagDisplacement(best, lags)
  expect_identical(withNullDevice(plotLagField(disp, thin = 1, key = NA)),
                   withNullDevice(plotLagField(best, lags, thin = 1)))
  expect_error(plotLagField(fromArray, layer = "speed"), "`layer` must be one of the layers")
  expect_error(plotLagField(1:3), "`x` must be a search result")
})
