# Result files: a file at `filename` is whole or absent, an earlier one is
# kept unless replaced by a whole one, and only the run's own files are
# removed.
skip_if_not_installed("terra")

# A scoring function that stops the run at its call after `after`: a
# failure part of the way through.
scoringThatFails <- function(after) {
  calls <- 0
  function(z0, zLagged) {
    calls <<- calls + 1
    if (calls > after) stop("the scoring failed")
    rowSums(zLagged)
  }
}

rasterOf <- function(nx, ny, nt = 2, seed = 1) {
  set.seed(seed)
  r <- terra::rast(nrows = ny, ncols = nx, nlyrs = nt, crs = "EPSG:32633",
                   extent = terra::ext(0, 100 * nx, 0, 100 * ny))
  terra::values(r) <- matrix(rnorm(nx * ny * nt), ncol = nt)
  r
}

# A GeoTIFF result and terra's side file beside it, which keeps its units
# (as terra::writeRaster() writes one).
withSideFile <- function(name) sort(c(name, paste0(name, ".aux.json")))

leftovers <- function(folder, name) {
  files <- list.files(folder, all.files = TRUE, no.. = TRUE)
  files[startsWith(files, paste0(".", name)) | startsWith(files, name)]
}

test_that("a full disk fails the call, keeps the earlier file and leaves nothing behind", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(Sys.which("mount") == "" || Sys.which("umount") == "", "no mount command")
  folder <- tempfile("small-disk")
  dir.create(folder)
  mounted <- suppressWarnings(system2("mount", c("-t", "tmpfs", "-o", "size=5m", "tmpfs", folder),
                                      stdout = FALSE, stderr = FALSE))
  if (mounted != 0) {
    unlink(folder, recursive = TRUE)
    skip("mounting a 5 MB tmpfs needs root (and a system that allows mounts)")
  }
  on.exit({
    # Lazily: GDAL keeps a file open whose closing failed on the full disk.
    system2("umount", c("-l", folder))
    unlink(folder, recursive = TRUE)
  })
  out <- file.path(folder, "result.tif")
  small <- lagSearch(rasterOf(20, 20), filename = out)
  expect_true(file.exists(out))
  before <- readBin(out, "raw", file.size(out))
  rm(small)
  # 6 layers of 600 x 600 single-precision values: 8.6 MB on a disk of
  # 5 MB, whole-grid, in tiles and in bands of whole rows (written in pieces).
  big <- rasterOf(600, 600)
  for (size in list(NULL, 150, c(600, 100))) {
    err <- tryCatch(lagSearch(big, filename = out, overwrite = TRUE, tileSize = size),
                    error = function(e) e)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), "could not write `filename`", fixed = TRUE,
                 info = deparse(size))
    expect_identical(readBin(out, "raw", file.size(out) + 1), before)
    expect_identical(leftovers(folder, "result.tif"), withSideFile("result.tif"))
  }
  # No earlier file: none is left.
  other <- file.path(folder, "other.tif")
  expect_error(lagSearch(big, filename = other), "could not write `filename`", fixed = TRUE)
  expect_identical(leftovers(folder, "other.tif"), character())
  # A disk that another program fills while the search runs: the file is
  # begun, and its writes fail part way.
  junk <- file.path(folder, "junk")
  filling <- function(z0, zLagged) {
    if (!file.exists(junk)) writeBin(raw(4.7e6), junk)
    rowSums(sweep(zLagged, 2, z0)^2)
  }
  for (size in list(NULL, 100, c(300, 60))) {
    expect_error(lagSearch(rasterOf(300, 300), score = filling, minimize = TRUE, filename = other,
                           tileSize = size),
                 "could not write `filename`", fixed = TRUE, info = deparse(size))
    expect_identical(leftovers(folder, "other.tif"), character())
    unlink(junk)
  }
  # Failed runs hold no space there, not even in a file GDAL could not close.
  gc()
  used <- system2("df", c("-k", "--output=used", folder), stdout = TRUE)
  expect_lt(as.numeric(used[2]), 100)
})

test_that("a file that appears during a run is never replaced without overwrite", {
  # The other run starts and ends while this one searches: inside this
  # run's scoring function, after its check that the file is not there.
  out <- tempfile(fileext = ".tif")
  on.exit(unlink(out))
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  theirs <- "terra::rast(nrows = 5, ncols = 5, nlyrs = 2, vals = (1:50)^2, extent = c(0, 500, 0, 500))"
  writeLines(c("library(veltrim)", "set.seed(1)",
               sprintf("invisible(lagSearch(%s, filename = '%s'))", theirs, out)), script)
  other <- function() {
    system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
            env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  }
  started <- FALSE
  fun <- function(z0, zLagged) {
    if (!started) {
      started <<- TRUE
      stopifnot(!file.exists(out), other() == 0, file.exists(out))
    }
    rowSums(sweep(zLagged, 2, z0)^2)
  }
  r <- rasterOf(7, 6)
  for (size in list(NULL, 3, c(7, 2))) {
    unlink(out)
    started <- FALSE
    expect_error(lagSearch(r, score = fun, minimize = TRUE, filename = out, tileSize = size),
                 "`filename` was created by another run", fixed = TRUE)
    # The file is the other run's, whole.
    set.seed(1)
    want <- terra::values(lagSearch(eval(str2lang(theirs))))
    got <- terra::values(terra::rast(out))
    expect_identical(is.na(got), is.na(want))
    expect_identical(got[!is.na(got)], want[!is.na(want)])
    expect_identical(leftovers(dirname(out), basename(out)), withSideFile(basename(out)))
  }
})

test_that("a failed run removes its own files by name, in a folder whose name is a pattern", {
  folder <- file.path(tempdir(), "glob[1]")
  twin <- file.path(tempdir(), "glob1")
  dir.create(folder)
  dir.create(twin)
  on.exit(unlink(c(folder, twin), recursive = TRUE))
  out <- file.path(folder, "out.tif")
  # A file in the folder the pattern would match, named like a partial file.
  bystander <- file.path(twin, paste0(".out.tif.partial-", Sys.getpid(), ".tif"))
  writeLines("keep me", bystander)
  for (size in list(NULL, 3, c(8, 3))) {
    failing <- scoringThatFails(after = 10)
    expect_error(lagSearch(rasterOf(8, 8), score = failing, minimize = TRUE, filename = out,
                           tileSize = size), "the scoring failed")
    expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), character())
    expect_true(file.exists(bystander))
  }
})

test_that("a replaced file takes no side file of the one before, and a link counts as a file", {
  out <- tempfile(fileext = ".tif")
  on.exit(unlink(c(out, paste0(out, ".aux.xml"))))
  # Class labels of an earlier file live in its side file.
  classes <- rasterOf(7, 6, nt = 1)
  terra::values(classes) <- rep(1:3, length.out = 42)
  levels(classes) <- data.frame(id = 1:3, cover = c("forest", "water", "town"))
  terra::writeRaster(classes, out)
  expect_true(file.exists(paste0(out, ".aux.xml")))
  replaced <- lagSearch(rasterOf(7, 6), filename = out, overwrite = TRUE)
  expect_false(any(terra::is.factor(replaced)))
  expect_false(file.exists(paste0(out, ".aux.xml")))
  # A link whose target is gone still holds the name.
  link <- tempfile(fileext = ".tif")
  on.exit(unlink(link), add = TRUE)
  file.symlink(tempfile(), link)
  expect_error(lagSearch(rasterOf(7, 6), filename = link), "`filename` exists", fixed = TRUE)
  expect_identical(Sys.readlink(link) != "", TRUE)
})

test_that("a file holds the values in memory, in the data type asked for", {
  single <- function(v) readBin(writeBin(as.double(v), raw(), size = 4), "double", size = 4, n = length(v))
  same <- function(a, b) identical(is.na(a), is.na(b)) && identical(a[!is.na(a)], b[!is.na(b)])
  set.seed(7)
  field <- function(x, y) sin(x / 3) * cos(y / 4) + sin((x + y) / 7)
  frames <- rasterOf(30, 24, nt = 3)
  for (t in 1:3) terra::values(frames[[t]]) <- as.vector(outer(1:30 - 2 * t, 24:1 + t, field))
  terra::time(frames) <- as.POSIXct("2026-01-01", tz = "UTC") + 600 * (0:2)
  searched <- rasterOf(30, 24, nt = 4)
  runs <- list(
    search = function(...) lagSearch(searched, lagTable("square", radius = 2), border = "partial", ...),
    motion = function(...) lagMotion(frames, ...),
    mean = function(...) lagMotion(frames, summary = "mean", ...))
  cases <- expand.grid(run = names(runs), tileSize = c(NA, 9), datatype = c("FLT4S", "FLT8S"),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    label <- paste(case, collapse = " ")
    size <- if (is.na(case$tileSize)) NULL else case$tileSize
    out <- tempfile(fileext = ".tif")
    set.seed(3)
    memory <- runs[[case$run]](tileSize = size)
    set.seed(3)
    written <- runs[[case$run]](tileSize = size, filename = out, datatype = case$datatype)
    expect_identical(terra::sources(written), normalizePath(out), label = label)
    expect_identical(names(written), names(memory), label = label)
    expect_identical(terra::units(written), terra::units(memory), label = label)
    expect_identical(terra::time(written), terra::time(memory), label = label)
    want <- terra::values(memory)
    if (case$datatype == "FLT4S") want[] <- single(want)
    expect_true(same(terra::values(written), want), label = label)
    expect_identical(terra::datatype(terra::rast(out)),
                     rep(case$datatype, terra::nlyr(memory)), label = label)
    unlink(out)
  }
  expect_error(lagSearch(searched, filename = tempfile(fileext = ".tif"), datatype = "INT2S"),
               "`datatype` must be \"FLT4S\" or \"FLT8S\"", fixed = TRUE)
  expect_error(lagMotion(frames, datatype = 8), "`datatype` must be", fixed = TRUE)
  expect_error(lagMotion(terra::as.array(frames), filename = tempfile(fileext = ".tif")),
               "`filename` needs a terra or stars raster", fixed = TRUE)
  # stars frames give the same file, and a stars proxy of it.
  skip_if_not_installed("stars")
  viaTerra <- tempfile(fileext = ".tif")
  viaStars <- tempfile(fileext = ".tif")
  on.exit(unlink(c(viaTerra, viaStars)), add = TRUE)
  lagMotion(frames, tileSize = 9, filename = viaTerra)
  proxy <- lagMotion(stars::st_as_stars(frames), tileSize = 9, filename = viaStars)
  expect_s3_class(proxy, "stars_proxy")
  expect_identical(terra::values(terra::rast(viaStars)), terra::values(terra::rast(viaTerra)))
  expect_identical(names(terra::rast(viaStars)), names(terra::rast(viaTerra)))
})

test_that("a .nc file is CF NetCDF that terra reads back with the values, units and times", {
  skip_if_not_installed("ncdf4")
  single <- function(v) readBin(writeBin(as.double(v), raw(), size = 4), "double", size = 4, n = length(v))
  same <- function(a, b) identical(is.na(a), is.na(b)) && identical(a[!is.na(a)], b[!is.na(b)])
  field <- function(x, y) sin(x / 3) * cos(y / 4) + sin((x + y) / 7)
  frames <- rasterOf(30, 24, nt = 3)
  for (t in 1:3) terra::values(frames[[t]]) <- as.vector(outer(1:30 - 2 * t, 24:1 + t, field))
  terra::time(frames) <- as.POSIXct("2026-01-01", tz = "UTC") + 600 * (0:2)
  days <- frames
  terra::time(days) <- as.Date("2026-01-01") + c(0, 31, 59)
  searched <- rasterOf(30, 24, nt = 4)
  lonlat <- terra::rast(searched)
  terra::ext(lonlat) <- terra::ext(200, 230, -12, 12)
  terra::crs(lonlat) <- "EPSG:4326"
  terra::values(lonlat) <- terra::values(searched)
  # A plateau: a flat neighbourhood with a trend has an infinite velocity.
  warming <- terra::rast(list(searched[[1]], searched[[1]] + 1))
  warming[1:4, 1:4] <- 0
  warming[[2]][1:4, 1:4] <- 1
  runs <- list(
    search = function(...) lagSearch(searched, lagTable("square", radius = 2), border = "partial", ...),
    motion = function(...) lagMotion(frames, ...),
    days = function(...) lagMotion(days, ...),
    mean = function(...) lagMotion(frames, summary = "mean", ...),
    analog = function(...) lagAnalog(lonlat[[1:2]], lonlat[[3:4]], tolerance = 0.5, maxDistance = 400,
                                     tdiff = 10, ...),
    backward = function(...) lagAnalog(searched[[1:2]], searched[[3:4]], tolerance = 0.5, maxDistance = 0.4,
                                       tdiff = 10, direction = "backward", ...),
    gradient = function(...) gradientVelocity(warming, times = c(0, 1), ...))
  cases <- expand.grid(run = names(runs), tileSize = c(NA, 9), datatype = c("FLT4S", "FLT8S"),
                       stringsAsFactors = FALSE)
  folder <- tempfile("netcdf")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    label <- paste(case, collapse = " ")
    size <- if (is.na(case$tileSize)) NULL else case$tileSize
    tile <- list(tileSize = size)
    out <- file.path(folder, "result.nc")
    set.seed(3)
    memory <- do.call(runs[[case$run]], tile)
    set.seed(3)
    written <- do.call(runs[[case$run]], c(tile, list(filename = out, datatype = case$datatype)))
    expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), "result.nc", label = label)
    back <- terra::rast(out)
    expect_equal(as.vector(terra::ext(written)), as.vector(terra::ext(memory)), label = label)
    want <- terra::values(memory)
    if (case$datatype == "FLT4S") want[] <- single(want)
    for (got in list(written, back)) {
      # GDAL reads longitudes east of 180 as their equals west of 0.
      if (terra::xmin(got) < terra::xmin(memory)) got <- terra::shift(got, 360)
      expect_identical(names(got), names(memory), label = label)
      expect_identical(terra::units(got), terra::units(memory), label = label)
      expect_identical(terra::time(got), terra::time(memory), label = label)
      expect_true(same(unname(terra::values(got)), unname(want)), label = label)
      expect_equal(as.vector(terra::ext(got)), as.vector(terra::ext(memory)), label = label)
      expect_identical(terra::crs(got, describe = TRUE)$code, terra::crs(memory, describe = TRUE)$code,
                       label = label)
    }
    if (case$run == "gradient") expect_true(any(is.infinite(terra::values(back))), label = label)
    nc <- ncdf4::nc_open(out)
    vars <- names(nc$var)
    expect_true(all(vapply(vars[vars != "crs"], function(v) nzchar(nc$var[[v]]$longname), TRUE)),
                label = label)
    expect_identical(unique(vapply(nc$var[vars != "crs"], `[[`, "", "prec")),
                     if (case$datatype == "FLT4S") "float" else "double", label = label)
    ncdf4::nc_close(nc)
    unlink(out)
  }
  # A run that fails leaves no file, whole-grid and in tiles.
  for (size in list(NULL, 3)) {
    failing <- scoringThatFails(after = 10)
    expect_error(lagSearch(rasterOf(8, 8), score = failing, minimize = TRUE,
                           filename = file.path(folder, "failed.nc"), tileSize = size),
                 "the scoring failed")
    expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), character())
  }
  expect_error(lagSearch(searched, filename = file.path(folder, "result.grd")), "or .nc (CF NetCDF)",
               fixed = TRUE)
  # stars frames give the same file.
  skip_if_not_installed("stars")
  viaTerra <- file.path(folder, "terra.nc")
  viaStars <- file.path(folder, "stars.nc")
  lagMotion(frames, tileSize = 9, filename = viaTerra)
  proxy <- lagMotion(stars::st_as_stars(frames), tileSize = 9, filename = viaStars)
  expect_s3_class(proxy, "stars")
  expect_identical(terra::values(terra::rast(viaStars)), terra::values(terra::rast(viaTerra)))
  expect_identical(names(terra::rast(viaStars)), names(terra::rast(viaTerra)))
  expect_identical(terra::time(terra::rast(viaStars)), terra::time(terra::rast(viaTerra)))
})

test_that("a tiled run stopped by an interrupt or a dying worker leaves no file", {
  x <- rasterOf(40, 30, nt = 3)
  folder <- tempfile("stopped")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  out <- file.path(folder, "result.tif")
  # An interrupt (a time limit, delivered where R looks for interrupts, as
  # Ctrl-C is) in a search that would never end. The limit is set as the
  # endless part starts, so it strikes there however fast the machine is.
  stall <- function() {
    setTimeLimit(elapsed = 0.2, transient = TRUE)
    repeat {}
  }
  endless <- function(z0, zLagged) stall()
  # In tiles, and in bands whose first is written in pieces before the
  # search that never ends.
  for (size in list(10, c(40, 10))) {
    calls <- 0
    later <- function(z0, zLagged) {
      calls <<- calls + 1
      if (calls > 300) stall()
      rowSums(zLagged)
    }
    expect_error(lagSearch(x, score = if (length(size) == 1) endless else later, minimize = TRUE,
                           tileSize = size, filename = out),
                 "time limit", info = deparse(size))
    setTimeLimit(elapsed = Inf)
    expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), character(), info = deparse(size))
  }
  # A worker that dies in its third call.
  main <- Sys.getpid()
  calls <- 0
  dying <- function(z0, zLagged) {
    calls <<- calls + 1
    if (Sys.getpid() != main && calls == 3) tools::pskill(Sys.getpid(), tools::SIGKILL)
    rowSums(sweep(zLagged, 2, z0)^2)
  }
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_error(lagSearch(x, score = dying, minimize = TRUE, tileSize = 10, filename = out))
  expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), character())
})

test_that("a `filename` that is a link is written through, the link kept", {
  project <- tempfile("project")
  disk <- tempfile("disk")
  dir.create(project)
  dir.create(disk)
  on.exit(unlink(c(project, disk), recursive = TRUE))
  target <- file.path(disk, "result.tif")
  link <- file.path(project, "result.tif")
  hop <- file.path(project, ".hop.tif")
  # Links to an earlier result on another disk: by its full name, relative
  # to the link's folder, through a second link, or to a file not yet made.
  cases <- list(
    absolute = list(to = target, earlier = TRUE),
    relative = list(to = file.path("..", basename(disk), "result.tif"), earlier = TRUE),
    chain = list(to = hop, hop = target, earlier = TRUE),
    dangling = list(to = target, earlier = FALSE))
  x <- rasterOf(7, 6)
  want <- terra::values(lagSearch(x))
  for (name in names(cases)) {
    case <- cases[[name]]
    for (size in list(NULL, 3, c(7, 2))) {
      label <- paste(name, deparse(size))
      unlink(c(link, hop, target))
      if (case$earlier) lagSearch(rasterOf(7, 6, seed = 2), filename = target, datatype = "FLT8S")
      if (!is.null(case$hop)) file.symlink(case$hop, hop)
      file.symlink(case$to, link)
      got <- lagSearch(x, filename = link, overwrite = TRUE, tileSize = size, datatype = "FLT8S")
      expect_identical(Sys.readlink(link), case$to, label = label)
      written <- terra::values(terra::rast(target))
      expect_identical(is.na(written), is.na(want), label = label)
      expect_identical(written[!is.na(written)], want[!is.na(want)], label = label)
      expect_identical(terra::values(got), written, label = label)
      expect_identical(leftovers(disk, "result.tif"), withSideFile("result.tif"), label = label)
      expect_identical(leftovers(project, "result.tif"), "result.tif", label = label)
    }
  }
})

test_that("a later run removes the partial files of killed runs on its `filename`, and only those", {
  skip_on_os("windows")
  folder <- file.path(tempdir(), "killed[1]")
  twin <- file.path(tempdir(), "killed1")
  dir.create(folder)
  dir.create(twin)
  on.exit(unlink(c(folder, twin), recursive = TRUE))
  out <- file.path(folder, "result.tif")
  # A run ended by SIGTERM (a time limit, kill) in its first tile, once its
  # partial file is begun.
  script <- tempfile(fileext = ".R")
  pidFile <- tempfile()
  on.exit(unlink(c(script, pidFile)), add = TRUE)
  writeLines(c(
    "library(veltrim)",
    sprintf("writeLines(as.character(Sys.getpid()), '%s')", pidFile),
    "x <- terra::rast(nrows = 6, ncols = 7, nlyrs = 2, vals = sin(1:84), extent = c(0, 700, 0, 600))",
    "killed <- function(z0, zLagged) tools::pskill(Sys.getpid(), tools::SIGTERM)",
    sprintf("lagSearch(x, score = killed, minimize = TRUE, tileSize = 3, filename = '%s')", out)),
    script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
                    stdout = FALSE, stderr = FALSE)
  expect_false(status == 0)
  dead <- readLines(pidFile)
  left <- leftovers(folder, "result.tif")
  expect_length(left, 1)
  expect_true(grepl(dead, left, fixed = TRUE))
  # What is not that run's: a partial file of a process that still runs,
  # of one on another host, of another `filename`, in a folder the name's
  # pattern would match, and the user's own files named alike.
  host <- Sys.info()[["nodename"]]
  keep <- c(
    file.path(folder, sub(paste0("-", dead, "-"), paste0("-", Sys.getpid(), "-"), left, fixed = TRUE)),
    file.path(folder, sub(host, paste0(host, "x"), left, fixed = TRUE)),
    file.path(folder, sub(".result.tif", ".result2.tif", left, fixed = TRUE)),
    file.path(twin, sub("result.tif", "result1tif", left, fixed = TRUE)),
    file.path(twin, left),
    file.path(folder, paste0(".result.tif.partial-", host, "-", dead, ".txt")),
    file.path(folder, ".result.tif.partial-notes.tif"))
  expect_false(any(duplicated(keep)))
  for (f in keep) writeLines("keep me", f)
  writeLines("stale", file.path(folder, paste0(left, ".aux.xml")))
  # Pieces of that run's file, as the tiles of a run in bands write them.
  pieces <- file.path(folder, paste0(sub("\\.tif$", "", left), c("-piece1.tif", "-piece12.tif")))
  for (f in pieces) writeLines("stale", f)
  lagSearch(rasterOf(7, 6), filename = out)
  expect_true(file.exists(out))
  expect_true(all(file.exists(keep)))
  expect_identical(sort(list.files(folder, all.files = TRUE, no.. = TRUE)),
                   sort(c(withSideFile("result.tif"), basename(keep[dirname(keep) == folder]))))
})

test_that("files are removed by their names, not as patterns that match another folder's", {
  folder <- file.path(tempdir(), "side[1]")
  twin <- file.path(tempdir(), "side1")
  dir.create(folder)
  dir.create(twin)
  on.exit(unlink(c(folder, twin), recursive = TRUE))
  for (f in c(folder, twin)) {
    terra::writeRaster(rasterOf(7, 6, nt = 1), file.path(f, "result.tif"))
    writeLines("<PAMDataset/>", file.path(f, "result.tif.aux.xml"))
  }
  lagSearch(rasterOf(7, 6), filename = file.path(folder, "result.tif"), overwrite = TRUE)
  expect_false(file.exists(file.path(folder, "result.tif.aux.xml")))
  expect_true(file.exists(file.path(twin, "result.tif.aux.xml")))
})

test_that("a file is written under an address-space limit too tight for GDAL's threads", {
  # GDAL waits for ever for compression threads it could not start: the
  # writer asks for no more than the room left lets it start.
  skip_on_cran()
  skipUnlessLimits()
  out <- tempfile(fileext = ".tif")
  on.exit(unlink(out))
  setup <- c("set.seed(3)",
             "r <- terra::rast(nrows = 200, ncols = 200, nlyrs = 3, vals = runif(120000), crs = 'EPSG:32633', extent = c(0, 2e4, 0, 2e4))",
             sprintf("terra::writeRaster(r, '%s', overwrite = TRUE)", out),
             "invisible(lagSearch(r, tileSize = 100))")
  limit <- addressSpaceAfter(setup) + 60
  status <- underAddressLimit(c(setup,
                                sprintf("invisible(lagSearch(r, tileSize = 100, filename = '%s', overwrite = TRUE))", out),
                                "cat('threads', veltrim:::writerThreads(), '\\n')"),
                              limit)
  expect_true("finished" %in% status, info = paste(status, collapse = "\n"))
  expect_true("threads 1 " %in% status, info = paste(status, collapse = "\n"))
  set.seed(3)
  r <- eval(str2lang(sub("^r <- ", "", setup[2])))
  got <- terra::values(terra::rast(out))
  want <- terra::values(lagSearch(r))
  expect_identical(is.na(got), is.na(want))
  expect_equal(got[!is.na(got)], want[!is.na(want)], tolerance = 1e-6)
})

test_that("a filename that cannot be written is refused before any work", {
  r <- rasterOf(12, 10)
  folder <- tempfile("results")
  dir.create(file.path(folder, "taken.tif"), recursive = TRUE)
  file.create(file.path(folder, "kept.tif"))
  on.exit(unlink(folder, recursive = TRUE))
  cases <- list(
    list(name = "taken.tif", overwrite = FALSE, error = "`filename` is a folder"),
    list(name = "taken.tif", overwrite = TRUE, error = "`filename` is a folder"),
    list(name = "no-such-folder/out.tif", overwrite = TRUE, error = "cannot write `filename`: the folder"),
    list(name = "kept.tif", overwrite = FALSE, error = "`filename` exists"))
  # Root writes into any folder: a read-only one is refused for others.
  locked <- file.path(folder, "locked")
  dir.create(locked)
  Sys.chmod(locked, "0555")
  if (file.access(locked, 2L) != 0L) {
    cases[[length(cases) + 1L]] <- list(name = "locked/out.tif", overwrite = TRUE,
                                         error = "cannot write `filename`: the folder")
  }
  scored <- 0
  counting <- function(z0, zLagged) {
    scored <<- scored + 1
    rowSums(sweep(zLagged, 2, z0)^2)
  }
  runs <- list(
    lagSearch = function(file, overwrite) {
      lagSearch(r, score = counting, minimize = TRUE, filename = file, overwrite = overwrite)
    },
    lagSearchTiled = function(file, overwrite) {
      lagSearch(r, score = counting, minimize = TRUE, tileSize = 5, filename = file,
                overwrite = overwrite)
    },
    lagMotion = function(file, overwrite) lagMotion(r, filename = file, overwrite = overwrite),
    lagAnalog = function(file, overwrite) {
      lagAnalog(r[[1]], r[[2]], tolerance = 0.5, maxDistance = 300, tdiff = 1, filename = file,
                overwrite = overwrite)
    })
  for (run in names(runs)) {
    for (case in cases) {
      label <- paste(run, case$name, case$overwrite)
      expect_error(runs[[run]](file.path(folder, case$name), case$overwrite), case$error,
                   fixed = TRUE, info = label)
      expect_identical(scored, 0, info = label)
    }
  }
  expect_true(dir.exists(file.path(folder, "taken.tif")))
  expect_identical(file.size(file.path(folder, "kept.tif")), 0)
})

test_that("a band is written in blocks of a few MB, however many layers the result has", {
  nx <- 1000L
  ny <- 70L
  writes <- list()
  grid <- list(extents = c(nx, ny), openWriter = function(path, names, datatype, about) {
    list(write = function(rows, values) writes[[length(writes) + 1L]] <<- list(rows = rows, n = length(values)),
         finish = function() invisible(), close = function() invisible())
  })
  output <- list(file = tempfile(), partial = tempfile(), datatype = "FLT4S", about = NULL)
  whole <- data.frame(c0 = 1L, c1 = nx, r0 = 1L, r1 = ny)
  for (layers in c(6L, 24L, 145L)) {
    writes <- list()
    names <- paste0("v", seq_len(layers))
    part <- stats::setNames(lapply(seq_len(layers), function(j) rep(j, nx * ny)), names)
    sink <- veltrim:::fileSink(output, grid, names)
    sink$collect(whole, list(part))
    sink$abandon()
    # Every row once, in order; no block beyond 2^16 cells of six layers.
    expect_identical(unlist(lapply(writes, `[[`, "rows")), seq_len(ny), label = layers)
    expect_lte(max(vapply(writes, `[[`, 1, "n")), 6 * 2^16, label = layers)
    expect_true(all(vapply(writes, function(w) w$n == nx * length(w$rows) * layers, NA)), label = layers)
  }
})

test_that("running out of memory while a result is built says so, with the way out", {
  cases <- list(
    list(kind = "terra", cause = "cannot allocate vector of size 76.9 Mb", way = "give `filename`"),
    list(kind = "stars", cause = "std::bad_alloc", way = "give `filename`"),
    list(kind = "array", cause = "std::bad_alloc", way = "search the array as a terra SpatRaster"))
  for (case in cases) {
    grid <- list(kind = case$kind, extents = c(1200L, 1200L))
    err <- tryCatch(veltrim:::buildingResult(grid, 6L, stop(case$cause)), error = function(e) e)
    expect_match(conditionMessage(err), paste0("the result is too large to build in memory: 6 layers ",
                                               "of 1440000 cells take 66 MB as doubles, and this process ",
                                               "ran out of memory building it (", case$cause, ")"),
                 fixed = TRUE, label = case$kind)
    expect_match(conditionMessage(err), case$way, fixed = TRUE, label = case$kind)
  }
  # Other errors, and results, pass through as they are.
  grid <- list(kind = "terra", extents = c(10L, 10L))
  expect_error(veltrim:::buildingResult(grid, 6L, stop("no such layer")), "^no such layer$")
  expect_identical(veltrim:::buildingResult(grid, 6L, 42), 42)
})

test_that("a result file of many layers has strips of at most 4 MB", {
  nx <- 1200L
  ny <- 16L
  cases <- list(list(layers = 6L, datatype = "FLT4S", rows = 16L),
                list(layers = 100L, datatype = "FLT4S", rows = 8L),
                list(layers = 100L, datatype = "FLT8S", rows = 4L))
  for (case in cases) {
    path <- tempfile(fileext = ".tif")
    template <- terra::rast(nrows = ny, ncols = nx, nlyrs = case$layers, crs = "EPSG:32633",
                            extent = terra::ext(0, 100 * nx, 0, 100 * ny))
    writer <- veltrim:::geoTiffWriter(template, path, case$datatype, northDown = TRUE, eastward = TRUE)
    writer$write(seq_len(ny), rep(1, nx * ny * case$layers))
    writer$finish()
    label <- paste(case$layers, case$datatype)
    expect_identical(as.integer(terra::fileBlocksize(terra::rast(path))[1, "rows"]), case$rows,
                     label = label)
    expect_identical(terra::global(terra::rast(path)[[case$layers]], "max")[[1]], 1, label = label)
    unlink(path)
  }
})

test_that("GDAL's writer threads take at most a sixteenth of the address space left", {
  stack <- 8 * 2^20
  cases <- list(list(room = NA_real_, cores = 8L, threads = 4L),
                list(room = NA_real_, cores = 2L, threads = 2L),
                list(room = 8 * 2^30, cores = 8L, threads = 4L),
                list(room = 8 * 2^30, cores = 2L, threads = 2L),
                list(room = 4 * 2^30, cores = 8L, threads = 3L),
                list(room = 2 * 2^30, cores = 8L, threads = 1L),
                list(room = 2^28, cores = 8L, threads = 1L))
  for (case in cases) {
    threads <- veltrim:::writerThreads(case$room, case$cores, stack)
    expect_identical(threads, case$threads, label = paste(case$room, case$cores))
    if (!is.na(case$room) && threads > 1L) expect_lte(threads * (stack + 64 * 2^20), case$room / 16)
  }
})

# A file's directory by tag, without where its blocks lie and how many rows
# a strip takes: what two files of the same grid and values share however
# they were written.
directory <- function(path) {
  layout <- veltrim:::tiffLayout(path)
  keep <- !(layout$tags %in% c(273, 278, 279))
  stats::setNames(lapply(layout$entries[keep], `[`, c("type", "count", "data")), layout$tags[keep])
}

test_that("bands of whole rows go to a file in pieces that gives the whole-grid run's file, on any plan", {
  skip_if_not_installed("stars")
  same <- function(a, b) identical(is.na(a), is.na(b)) && identical(a[!is.na(a)], b[!is.na(b)])
  nx <- 23L
  ny <- 29L
  set.seed(11)
  a <- array(rnorm(nx * ny * 3), c(nx, ny, 3))  # [west to east, south to north, t]
  starsOf <- function(values, x, y) {
    s <- stars::st_as_stars(list(v = values),
                            dimensions = stars::st_dimensions(x = x, y = y, band = 1:3, cell_midpoints = FALSE))
    sf::st_crs(s) <- sf::st_crs("EPSG:32633")
    s
  }
  # terra takes arrays as [row from the north, column, layer].
  northUp <- aperm(a[, ny:1, ], c(2, 1, 3))
  lonlat <- terra::rast(northUp, crs = "EPSG:4326")
  terra::ext(lonlat) <- c(10, 10 + nx / 4, 40, 40 + ny / 4)
  inputs <- list(
    projected = terra::rast(northUp, crs = "EPSG:32633", extent = terra::ext(0, 100 * nx, 0, 100 * ny)),
    lonlat = lonlat,
    # Rows stored from the south: the bands end where strips start only
    # with strips of one row.
    southUp = starsOf(a, 0:(nx - 1) * 100, 0:(ny - 1) * 100),
    eastFirst = starsOf(a[nx:1, ny:1, ], nx:1 * 100, ny:1 * 100))
  strips <- c(projected = 6L, lonlat = 6L, southUp = 1L, eastFirst = 6L)
  cases <- expand.grid(input = names(inputs), lags = c("square", "zero"), border = c("interior", "partial"),
                       datatype = c("FLT4S", "FLT8S"), stringsAsFactors = FALSE)
  # The zero lag wins everywhere: a bearing layer all missing, without statistics.
  lagsOf <- list(square = lagTable("square", radius = 2), zero = rbind(c(0, 0), lagTable("queen")))
  folder <- tempfile("pieces")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  wholeFile <- file.path(folder, "whole.tif")
  bandsFile <- file.path(folder, "bands.tif")
  search <- function(case, ...) {
    suppressWarnings(lagSearch(inputs[[case$input]], lagsOf[[case$lags]], border = case$border,
                               datatype = case$datatype, overwrite = TRUE, ...))
  }
  for (plan in c("sequential", "multisession")) {
    old <- if (plan == "sequential") future::plan(future::sequential) else
      future::plan(future::multisession, workers = 2)
    for (k in seq_len(nrow(cases))) {
      case <- cases[k, ]
      label <- paste(plan, paste(case, collapse = " "))
      search(case, filename = wholeFile)
      result <- search(case, filename = bandsFile, tileSize = c(nx, 6L))
      whole <- terra::rast(wholeFile)
      bands <- terra::rast(bandsFile)
      expect_true(same(terra::values(bands), terra::values(whole)), label = label)
      expect_identical(names(bands), names(whole), label = label)
      expect_identical(terra::crs(bands), terra::crs(whole), label = label)
      expect_identical(as.vector(terra::ext(bands)), as.vector(terra::ext(whole)), label = label)
      expect_identical(terra::datatype(bands), terra::datatype(whole), label = label)
      expect_identical(terra::minmax(bands), terra::minmax(whole), label = label)
      expect_identical(directory(bandsFile), directory(wholeFile), label = label)
      expect_identical(as.integer(terra::fileBlocksize(bands)[1, "rows"]), strips[[case$input]],
                       label = label)
      if (case$input %in% c("projected", "lonlat")) {
        expect_identical(terra::sources(result), normalizePath(bandsFile), label = label)
      }
      expect_identical(sort(list.files(folder, all.files = TRUE, no.. = TRUE)),
                       withSideFile(c("bands.tif", "whole.tif")), label = label)
    }
    future::plan(old)
  }
})

test_that("pieces written by the workers, by this process or not at all make the same file", {
  same <- function(a, b) identical(is.na(a), is.na(b)) && identical(a[!is.na(a)], b[!is.na(b)])
  nx <- 9L
  ny <- 14L
  x <- rasterOf(nx, ny)
  grid <- veltrim:::gridOf(x)
  lags <- lagTable("queen")
  tiles <- veltrim:::planTiles(grid$extents, c(nx, 4L))
  tiles$id <- seq_len(nrow(tiles))
  folder <- tempfile("pieces")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  out <- file.path(folder, "out.tif")
  set.seed(4)
  # The second band all missing: strips GDAL leaves out of its piece.
  parts <- lapply(seq_len(nrow(tiles)), function(k) {
    n <- nx * (tiles$r1[k] - tiles$r0[k] + 1L)
    index <- sample(c(NA, seq_len(nrow(lags))), n, replace = TRUE)
    if (k == 2L) index[] <- NA
    list(index = index, score = ifelse(is.na(index), NA, runif(n)))
  })
  geometry <- grid[c("extents", "res", "crs", "metresPerUnit", "x", "y")]
  want <- veltrim:::lagLayerValues(geometry, unlist(lapply(parts, `[[`, "index")), lags,
                                   unlist(lapply(parts, `[[`, "score")))
  dim(want) <- c(nx * ny, 6L)
  for (datatype in c("FLT4S", "FLT8S")) {
    output <- veltrim:::outputTarget(out, TRUE, grid, datatype)
    rows <- veltrim:::pieceRows(tiles, grid$tiffGeometry, 6L, datatype)
    expect_identical(rows, 4L)
    context <- list(geometry = geometry,
                    piece = c(veltrim:::pieceContext(output, grid, veltrim:::layerNames, rows,
                                                     veltrim:::searchPieceLayers), list(lags = lags)))
    sink <- veltrim:::pieceSink(output, grid, tiles, context)
    # A worker that cannot see the partial file gives its part back, as one
    # does whose partial file goes while it writes (the run gave up).
    unseen <- context
    unseen$piece$partial <- file.path(folder, "elsewhere.tif")
    expect_identical(veltrim:::storePiece(tiles[1, ], parts[[1]], unseen, 1L), parts[[1]])
    gone <- context
    gone$piece$partial <- file.path(folder, "gone.tif")
    file.create(gone$piece$partial)
    gone$piece$layers <- function(...) {
      unlink(gone$piece$partial)
      veltrim:::searchPieceLayers(...)
    }
    expect_identical(veltrim:::storePiece(tiles[2, ], parts[[2]], gone, 2L), parts[[2]])
    # Odd tiles as a worker writes them, even ones left to this process.
    for (k in seq_len(nrow(tiles))) {
      part <- if (k %% 2L == 1L) veltrim:::storePiece(tiles[k, ], parts[[k]], context, k) else parts[[k]]
      sink$collect(tiles[k, ], list(part))
    }
    result <- sink$finish()
    sink$abandon()
    got <- terra::values(result)
    if (datatype == "FLT4S") want4 <- readBin(writeBin(as.vector(want), raw(), size = 4), "double", size = 4, n = length(want))
    expect_true(same(as.vector(got), if (datatype == "FLT4S") want4 else as.vector(want)), label = datatype)
    expect_identical(names(result), veltrim:::layerNames)
    # The statistics GDAL keeps are those of the values written whole.
    whole <- file.path(folder, "whole.tif")
    terra::writeRaster(terra::rast(x, nlyrs = 6, vals = want), whole, datatype = datatype)
    expect_identical(unname(terra::minmax(result)), unname(terra::minmax(terra::rast(whole))),
                     label = datatype)
    unlink(whole)
    expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), "out.tif", label = datatype)
  }
  # The same blocks under a BigTIFF directory, as for files beyond 4 GB.
  layout <- veltrim:::tiffLayout(out)
  big <- file.path(folder, "big.tif")
  assembler <- veltrim:::tiffAssembler(big, length(layout$offsets))
  assembler$add(layout, out, rev(seq_along(layout$offsets)))
  layout$big <- TRUE
  expect_identical(assembler$finish(layout), file.size(big))
  reread <- veltrim:::tiffLayout(big)
  expect_true(reread$big)
  expect_identical(reread$counts, layout$counts)
  places <- c(273, 279)
  expect_identical(lapply(reread$entries[!reread$tags %in% places], `[[`, "data"),
                   lapply(layout$entries[!layout$tags %in% places], `[[`, "data"))
  expect_identical(terra::values(terra::rast(big)), terra::values(terra::rast(out)))
})
