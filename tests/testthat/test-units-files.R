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

# The attributes of a NetCDF variable, read with ncdf4.
ncAttributes <- function(file, variable) {
  nc <- ncdf4::nc_open(file)
  on.exit(ncdf4::nc_close(nc))
  ncdf4::ncatt_get(nc, variable)
}

# The grid-mapping variable of a NetCDF file (the one data variables name).
ncGridMapping <- function(file) {
  nc <- ncdf4::nc_open(file)
  on.exit(ncdf4::nc_close(nc))
  data <- setdiff(names(nc$var), "crs")[1]
  ncdf4::ncatt_get(nc, data, "grid_mapping")$value
}

test_that("CF NetCDF of projected grids names the grid mapping and its parameters as GDAL does", {
  skip_if_not_installed("terra")
  skip_if_not_installed("ncdf4")
  crss <- list(
    utm = "EPSG:32633",
    `utm south` = "EPSG:32733",
    tmerc = "+proj=tmerc +lat_0=49 +lon_0=-2 +k=0.9996012717 +x_0=400000 +y_0=-100000 +ellps=airy +units=m",
    lcc = "EPSG:2154",
    `lcc feet` = "EPSG:2263",
    `polar stereographic` = "EPSG:3413",
    `south polar stereographic` = "EPSG:3031",
    albers = "ESRI:102003",
    `albers km` = "+proj=aea +lat_1=29.5 +lat_2=45.5 +lat_0=23 +lon_0=-96 +x_0=0 +y_0=0 +datum=NAD83 +units=km",
    laea = "EPSG:3035",
    `laea km` = "+proj=laea +lat_0=52 +lon_0=10 +x_0=0 +y_0=0 +ellps=GRS80 +units=km")
  for (name in names(crss)) {
    x <- terra::rast(nrows = 5, ncols = 6, nlyrs = 2, xmin = 1000, xmax = 7000, ymin = 2000, ymax = 7000,
                     crs = crss[[name]], vals = as.numeric(outer(1:30, 1:2, function(i, k) sin(i) + k)))
    ours <- tempfile(fileext = ".nc")
    gdal <- tempfile(fileext = ".nc")
    on.exit(unlink(c(ours, gdal)), add = TRUE)
    lagSearch(x, filename = ours)
    suppressWarnings(terra::writeRaster(x[[1]], gdal))
    want <- ncAttributes(gdal, ncGridMapping(gdal))
    got <- ncAttributes(ours, "crs")
    expect_identical(got$grid_mapping_name, want$grid_mapping_name, label = name)
    numeric <- setdiff(names(want)[vapply(want, is.numeric, TRUE)], character())
    for (a in numeric) {
      expect_equal(got[[a]], want[[a]], tolerance = 1e-9, label = paste(name, a))
    }
    expect_setequal(intersect(names(got), c(numeric, "grid_mapping_name")), c(numeric, "grid_mapping_name"))
    expect_true(nzchar(got$crs_wkt), label = name)
    for (axis in c("x", "y")) {
      expect_identical(ncAttributes(ours, axis)$units, ncAttributes(gdal, axis)$units,
                       label = paste(name, axis))
    }
    # Read back afresh, in its place and CRS.
    back <- terra::rast(ours)
    expect_equal(as.vector(terra::ext(back)), as.vector(terra::ext(x)), label = name)
    expect_true(sameCrs(terra::crs(back), terra::crs(x)), label = name)
  }
  # A projection CF does not name keeps its WKT alone.
  robinson <- terra::rast(nrows = 5, ncols = 6, nlyrs = 2, xmin = 0, xmax = 6e5, ymin = 0, ymax = 5e5,
                          crs = "ESRI:54030", vals = as.numeric(1:60) %% 7)
  ours <- tempfile(fileext = ".nc")
  on.exit(unlink(ours), add = TRUE)
  lagSearch(robinson, filename = ours)
  got <- ncAttributes(ours, "crs")
  expect_null(got$grid_mapping_name)
  expect_true(nzchar(got$crs_wkt))
  expect_identical(ncAttributes(ours, "x")$units, "m")
})

test_that("NetCDF results of one-row or one-column grids, and of grids east of 180, keep their place", {
  skip_if_not_installed("terra")
  skip_if_not_installed("stars")
  skip_if_not_installed("ncdf4")
  grids <- list(row = c(0, 20, 40, 41, 20, 1), column = c(5, 6, 10, 30, 1, 20),
                east = c(180, 360, -60, 60, 8, 6))
  cases <- expand.grid(grid = names(grids), kind = c("terra", "stars"), crs = c("OGC:CRS84", "EPSG:32633"),
                       stringsAsFactors = FALSE)
  cases <- cases[!(cases$grid == "east" & cases$crs != "OGC:CRS84"), ]
  files <- character(nrow(cases))
  wanted <- vector("list", nrow(cases))
  on.exit(unlink(files), add = TRUE)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    g <- grids[[case$grid]]
    scale <- if (case$crs == "EPSG:32633") 1000 else 1
    x <- terra::rast(nrows = g[6], ncols = g[5], nlyrs = 2, xmin = g[1] * scale, xmax = g[2] * scale,
                     ymin = g[3] * scale, ymax = g[4] * scale, crs = case$crs,
                     vals = as.numeric(outer(seq_len(g[5] * g[6]), 1:2, function(i, k) sin(i) + 0.1 * k)))
    label <- paste(case, collapse = " ")
    input <- if (case$kind == "stars") stars::st_as_stars(x) else x
    files[k] <- tempfile(fileext = ".nc")
    set.seed(1)
    memory <- lagAnalog(input, periods = list(1, 2), tolerance = 0.5, maxDistance = 300, tdiff = 10)
    set.seed(1)
    written <- expect_no_warning(lagAnalog(input, periods = list(1, 2), tolerance = 0.5,
                                           maxDistance = 300, tdiff = 10, filename = files[k]))
    wanted[[k]] <- unname(as.vector(terra::ext(x)))
    if (case$kind == "stars") {
      expect_equal(unname(as.vector(sf::st_bbox(written))[c(1, 3, 2, 4)]), unname(wanted[[k]]),
                   label = label)
      read <- quietOnePixel(stars::st_as_stars(written))
      expect_equal(as.vector(read$velocity), as.vector(memory$velocity), tolerance = 1e-6,
                   label = label)
    } else {
      expect_equal(unname(as.vector(terra::ext(written))), wanted[[k]], label = label)
      # GDAL warns on every read of a file of one row or column, though it
      # places it by the geotransform it carries.
      expect_equal(quietOnePixel(terra::values(written)), terra::values(memory), tolerance = 1e-6,
                   label = label)
    }
  }
  # Opened afresh, in a new process: GDAL still reads longitudes east of 180
  # as their equals west of 0, which a shift of 360 degrees undoes.
  fresh <- unitsInNewSession(files)
  for (k in seq_len(nrow(cases))) {
    got <- fresh[[k]]$extent
    if (cases$grid[k] == "east") got[1:2] <- got[1:2] + 360
    expect_equal(unname(got), wanted[[k]], label = paste(cases[k, ], collapse = " "))
  }
})
