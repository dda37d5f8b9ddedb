# Units of derived layers, and results written to GeoTIFF and NetCDF that
# keep their units and their place when opened afresh.

# A series of 4 layers on a small grid, warming and with a gradient, in a
# CRS given as `crs` ("lonlat", "utm" in metres, "km" for a Lambert
# azimuthal grid in kilometres), its layers in `unit` ("" for none).
unitSeries <- function(crs, unit, kind = "terra", nx = 12, ny = 10, nt = 4) {
  v <- array(0, c(nx, ny, nt))
  for (k in seq_len(nt)) {
    v[, , k] <- outer(seq_len(nx), seq_len(ny), function(i, j) 280 + 0.3 * i + 0.2 * j + sin(i * j)) +
      0.1 * k
  }
  spec <- switch(crs,
                 lonlat = list(ext = c(10, 10 + nx, 40, 40 + ny), crs = "OGC:CRS84"),
                 utm = list(ext = c(5e5, 5e5 + 1e4 * nx, 5e6, 5e6 + 1e4 * ny), crs = "EPSG:32633"),
                 km = list(ext = c(0, 10 * nx, 0, 10 * ny),
                           crs = "+proj=laea +lat_0=52 +lon_0=10 +x_0=0 +y_0=0 +ellps=GRS80 +units=km"))
  r <- terra::rast(aperm(v, c(2, 1, 3)), extent = terra::ext(spec$ext), crs = spec$crs)
  terra::time(r, tstep = "years") <- 2001:(2000 + nt)
  if (nzchar(unit)) terra::units(r) <- rep(unit, nt)
  if (kind == "terra") return(r)
  # stars keeps no years of terra's: dates of the same years.
  s <- stars::st_as_stars(r)
  s <- stars::st_set_dimensions(s, 3, values = as.Date(sprintf("%d-01-01", 2001:(2000 + nt))))
  if (nzchar(unit)) s[[1]] <- units::set_units(s[[1]], unit, mode = "standard")
  s
}

# Every layer's unit of a result, by layer.
unitsOf <- function(result) {
  if (inherits(result, "SpatRaster")) return(stats::setNames(terra::units(result), names(result)))
  attr(result, "units")
}

derivedResults <- function(x) {
  future <- if (inherits(x, "SpatRaster")) x + 0.4 else x
  if (!inherits(x, "SpatRaster")) future[[1]] <- future[[1]] + units::set_units(0.4, units(x[[1]]), mode = "standard")
  list(gradient = gradientVelocity(x),
       analog = lagAnalog(x, future, tolerance = 0.5, maxDistance = 300, tdiff = 50),
       search = lagSearch(x),
       motion = lagMotion(x, radius = 1, patch = 3, levels = 1))
}

test_that("every derived layer has a valid UDUNITS unit from the input's own, or a unitless one", {
  skip_if_not_installed("terra")
  skip_if_not_installed("stars")
  skip_if_not_installed("units")
  # Layers without a unit: counts, indices, scores and flags.
  unitless <- c("index", "score", "climate", "analog")
  cases <- expand.grid(crs = c("lonlat", "utm", "km"), unit = c("K", "", "m s-1"),
                       kind = c("terra", "stars"), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    if (case$kind == "stars" && !nzchar(case$unit)) next
    label <- paste(case$crs, case$kind, encodeString(case$unit, quote = "\""))
    results <- derivedResults(unitSeries(case$crs, case$unit, case$kind))
    for (what in names(results)) {
      units <- unitsOf(results[[what]])
      variables <- sub("_[0-9]+$", "", names(units))
      expect_setequal(variables[!nzchar(units)], intersect(unitless, variables))
      for (layer in names(units)[nzchar(units)]) {
        parsed <- tryCatch(units::as_units(units[[layer]]), warning = function(w) w, error = function(e) e)
        expect_true(inherits(parsed, "units"), label = paste(label, what, layer, units[[layer]]))
      }
    }
    # The trend is the input's unit per year, the gradient per km.
    g <- unitsOf(results$gradient)
    value <- if (nzchar(case$unit)) case$unit else "1"
    inUnit <- function(unit, to) {
      as.numeric(units::set_units(units::as_units(1, unit), to, mode = "standard"))
    }
    expect_equal(inUnit(g[["trend"]], paste(value, "year-1")), 1, label = paste(label, g[["trend"]]))
    expect_equal(inUnit(g[["gradient"]], paste(value, "km-1")), 1, label = paste(label, g[["gradient"]]))
    for (layer in c("u", "v", "velocity")) expect_identical(g[[layer]], "km/year", label = label)
    expect_identical(unitsOf(results$analog)[["velocity"]], "km/year", label = label)
  }
})

# The units of each file's layers, as terra reads them in a new R process.
unitsInNewSession <- function(files) {
  script <- tempfile(fileext = ".R")
  given <- tempfile(fileext = ".rds")
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, given, out)))
  saveRDS(files, given)
  writeLines(c(sprintf("files <- readRDS('%s')", given),
               "got <- lapply(files, function(f) {",
               "  r <- terra::rast(f)",
               "  list(units = terra::units(r), names = names(r), extent = as.vector(terra::ext(r)))",
               "})",
               sprintf("saveRDS(got, '%s')", out)), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  stopifnot(status == 0)
  readRDS(out)
}

test_that("GeoTIFF results keep their layers' units when opened in a new session, whole or tiled", {
  skip_if_not_installed("terra")
  skip_if_not_installed("stars")
  x <- unitSeries("utm", "K")
  s <- unitSeries("utm", "K", "stars")
  runs <- list(
    gradient = function(...) gradientVelocity(x, ...),
    analog = function(...) lagAnalog(x, x + 0.4, tolerance = 0.5, maxDistance = 30, tdiff = 50, ...),
    search = function(...) lagSearch(x, ...),
    motion = function(...) lagMotion(x, radius = 1, patch = 3, levels = 1, ...),
    starsAnalog = function(...) lagAnalog(s, periods = list(1:2, 3:4), tolerance = 0.5,
                                          maxDistance = 30, ...))
  cases <- expand.grid(run = names(runs), tileSize = c(NA, 5), stringsAsFactors = FALSE)
  # gradientVelocity() has no tiles.
  cases <- cases[!(cases$run == "gradient" & !is.na(cases$tileSize)), ]
  files <- character(nrow(cases))
  memory <- vector("list", nrow(cases))
  on.exit(unlink(c(files, paste0(files, ".aux.json"), paste0(files, ".aux.xml"))))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    args <- if (is.na(case$tileSize) || case$run == "gradient") list() else list(tileSize = case$tileSize)
    files[k] <- tempfile(fileext = ".tif")
    set.seed(2)
    memory[[k]] <- do.call(runs[[case$run]], args)
    set.seed(2)
    do.call(runs[[case$run]], c(args, list(filename = files[k])))
  }
  fresh <- unitsInNewSession(files)
  for (k in seq_len(nrow(cases))) {
    label <- paste(cases$run[k], cases$tileSize[k])
    want <- unitsOf(memory[[k]])
    expect_true(any(nzchar(want)), label = label)
    expect_identical(fresh[[k]]$names, names(want), label = label)
    expect_identical(fresh[[k]]$units, unname(want), label = label)
  }
})
