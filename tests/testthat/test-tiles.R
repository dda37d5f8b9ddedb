# Tiled searches: the same cells as the whole grid, on every future plan.
skip_if_not_installed("terra")

rasterOf <- function(a, crs = "EPSG:32633") {
  r <- terra::rast(nrows = dim(a)[2], ncols = dim(a)[1], nlyrs = dim(a)[3], crs = crs,
                   extent = terra::ext(0, 100 * dim(a)[1], 0, 100 * dim(a)[2]))
  terra::values(r) <- matrix(a, ncol = dim(a)[3])
  r
}

sameLayers <- function(a, b) {
  # Missing values come back from files as NaN: equal as missing.
  a <- terra::values(a)
  b <- terra::values(b)
  identical(is.na(a), is.na(b)) && identical(a[!is.na(a)], b[!is.na(b)])
}

withPlan <- function(strategy, expr, ...) {
  old <- future::plan(strategy, ...)
  on.exit(future::plan(old))
  expr
}

set.seed(16)
smooth <- rasterOf(array(rnorm(37 * 29 * 4), c(37, 29, 4)))  # no ties
tied <- rasterOf(array(sample(0:1, 37 * 29 * 2, TRUE), c(37, 29, 2)))

test_that("tiled and whole-grid searches agree where no cell ties", {
  weigh <- 3
  scaled <- function(z0, zLagged) rowSums(sweep(zLagged, 2, z0)^2) * weigh
  cases <- expand.grid(tileSize = c(1, 5, 8, 16, 40), border = c("interior", "partial"),
                       score = c("sqdiff", "correlation", "function"), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    args <- list(smooth, lagTable("square", radius = 2), border = case$border)
    if (case$score == "function") args <- c(args, list(score = scaled, minimize = TRUE)) else
      args$score <- case$score
    whole <- do.call(lagSearch, args)
    tiled <- do.call(lagSearch, c(args, list(tileSize = case$tileSize)))
    expect_true(sameLayers(whole, tiled), label = paste(case, collapse = " "))
  }
  # Rectangular tiles, and wrapping across the antimeridian.
  expect_true(sameLayers(lagSearch(smooth, tileSize = c(9, 4)), lagSearch(smooth)))
  globe <- rasterOf(array(rnorm(36 * 10 * 3), c(36, 10, 3)), crs = "EPSG:4326")
  terra::ext(globe) <- c(-180, 180, -50, 50)
  expect_true(sameLayers(lagSearch(globe, wrap = TRUE, tileSize = 7), lagSearch(globe, wrap = TRUE)))
})

test_that("tiled files hold the whole grid's layers on every kind of grid", {
  # Whole-row bands and narrower tiles are written by different paths;
  # projected grids and grids with no CRS take their layers from a table of
  # the lags, longitude/latitude grids cell by cell.
  set.seed(5)
  a <- array(rnorm(23 * 17 * 3), c(23, 17, 3))
  a[sample(length(a), 40)] <- NA                      # a land mask
  cases <- expand.grid(crs = c("EPSG:32633", "", "EPSG:4326"), tileSize = c("23,4", "7,5"),
                       border = c("interior", "partial"), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    label <- paste(case, collapse = " ")
    r <- rasterOf(a, crs = case$crs)
    if (case$crs == "EPSG:4326") terra::ext(r) <- c(10, 33, 40, 57)
    lags <- lagTable("square", radius = 2)
    out <- tempfile(fileext = ".tif")
    whole <- lagSearch(r, lags, border = case$border)
    written <- lagSearch(r, lags, border = case$border, filename = out, datatype = "FLT8S",
                         tileSize = as.integer(strsplit(case$tileSize, ",")[[1]]))
    expect_true(sameLayers(written, whole), label = label)
    unlink(out)
  }
})

test_that("tied cells repeat under set.seed() and do not depend on the plan", {
  # Starts clusters of worker processes: run by tools/run-tests.R, not on CRAN.
  skip_on_cran()
  # The stream after a tiled search has moved by exactly one draw, the one
  # that seeds the tiles' streams, whatever the plan.
  after <- function() {
    set.seed(5)
    sample.int(.Machine$integer.max, 1L)
    runif(3)
  }
  run <- function() {
    set.seed(5)
    out <- lagSearch(tied, lagTable("queen"), tileSize = c(10, 7))
    expect_identical(runif(3), after())
    out
  }
  reference <- run()
  expect_true(sameLayers(run(), reference))
  plans <- list(multisession = list(future::multisession, workers = 2),
                cluster = list(future::cluster, workers = 2))
  if (future::supportsMulticore()) plans$multicore <- list(future::multicore, workers = 2)
  for (name in names(plans)) {
    got <- do.call(withPlan, c(list(plans[[name]][[1]], run()), plans[[name]][-1]))
    expect_true(sameLayers(got, reference), label = name)
  }
  # A tie-free search gives the whole-grid result on every plan too, with a
  # scoring function whose globals travel to the workers.
  weigh <- 2
  fun <- function(z0, zLagged) rowSums(sweep(zLagged, 2, z0)^2) * weigh
  whole <- lagSearch(smooth, score = fun, minimize = TRUE)
  got <- withPlan(future::multisession, lagSearch(smooth, score = fun, minimize = TRUE, tileSize = 12),
                  workers = 2)
  expect_true(sameLayers(got, whole))
})

test_that("a file-backed raster is read by window and written tile by tile", {
  file <- tempfile(fileext = ".tif")
  out <- tempfile(fileext = ".tif")
  on.exit(unlink(c(file, out)))
  terra::writeRaster(smooth, file, datatype = "FLT8S")
  backed <- terra::rast(file)
  expect_false(terra::inMemory(backed))
  whole <- lagSearch(smooth, lagTable("square", radius = 2))
  written <- withPlan(future::multisession,
                      lagSearch(backed, lagTable("square", radius = 2), tileSize = 10, filename = out,
                                datatype = "FLT8S"),
                      workers = 2)
  expect_identical(terra::sources(written), normalizePath(out))
  expect_true(sameLayers(written, whole))
  expect_identical(list.files(dirname(out), pattern = "partial"), character())
  # A stars proxy of the same file, read by window in the workers.
  if (requireNamespace("stars", quietly = TRUE)) {
    proxy <- stars::read_stars(file, proxy = TRUE)
    viaStars <- lagSearch(proxy, lagTable("square", radius = 2), tileSize = 10)
    expect_equal(unname(sapply(names(viaStars), function(n) as.vector(viaStars[[n]]))),
                 unname(terra::values(whole)))
  }
  # Existing files are kept, unless asked otherwise.
  expect_error(lagSearch(backed, filename = out), "`filename` exists")
  expect_true(sameLayers(lagSearch(backed, lagTable("square", radius = 2), filename = out,
                                   overwrite = TRUE, datatype = "FLT8S"), whole))
})

test_that("a run that fails leaves no file that looks complete", {
  out <- tempfile(fileext = ".tif")
  calls <- 0
  failing <- function(z0, zLagged) {
    calls <<- calls + 1
    if (calls > 300) stop("the scoring failed")
    rowSums(zLagged)
  }
  expect_error(lagSearch(smooth, score = failing, minimize = TRUE, tileSize = 10, filename = out),
               "the scoring failed")
  expect_false(file.exists(out))
  expect_identical(list.files(dirname(out), pattern = paste0(basename(out), ".partial")), character())
})

test_that("progress is signalled once per tile", {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  steps <- 0
  withCallingHandlers(lagSearch(smooth, tileSize = 10),
                      progression = function(p) if (identical(p$type, "update")) steps <<- steps + p$amount)
  expect_identical(steps, 12)  # 4 x 3 tiles
})

test_that("tiles and files get clear errors", {
  file <- tempfile(fileext = ".tif")
  terra::writeRaster(smooth, file)
  backed <- terra::rast(file)
  unlink(file)
  cases <- list(
    list(quote(lagSearch(smooth, tileSize = 0)), "`tileSize` must be one or two positive whole numbers"),
    list(quote(lagSearch(smooth, tileSize = 2.5)), "`tileSize` must be one or two positive whole numbers"),
    list(quote(lagSearch(smooth, tileSize = c(1, 2, 3))), "`tileSize` must be one or two positive whole numbers"),
    list(quote(lagSearch(smooth, filename = file.path(tempdir(), "no-such-folder", "out.tif"))),
         "cannot write `filename`: the folder"),
    list(quote(lagSearch(array(0, c(4, 4, 2)), filename = tempfile())), "`filename` needs a terra or stars raster"),
    list(quote(lagSearch(backed, tileSize = 10)), "has gone"),
    list(quote(lagSearch(smooth, overwrite = NA)), "`overwrite` must be TRUE or FALSE")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("a raster larger than the memory allowed is searched in tiles", {
  # Writes a 1.15 GB file and runs R under an address space limit: run by
  # tools/run-tests.R, not on CRAN.
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  skip_if(nzchar(Sys.getenv("ASAN_OPTIONS")), "address space limits do not mix with AddressSanitizer")
  skip_if(Sys.which("bash") == "")
  # 2000 x 2000 cells of 36 bytes: 1.15 GB as doubles, in a file of bytes.
  file <- tempfile(fileext = ".tif")
  out <- tempfile(fileext = ".tif")
  on.exit(unlink(c(file, out)))
  big <- terra::rast(nrows = 2000, ncols = 2000, nlyrs = 36, crs = "EPSG:32633",
                     extent = terra::ext(0, 2e5, 0, 2e5))
  terra::writeStart(big, file, datatype = "INT1U", overwrite = TRUE)
  set.seed(17)
  for (r0 in seq(1, 2000, by = 250)) {
    terra::writeValues(big, matrix(sample.int(250, 2000 * 250 * 36, TRUE), ncol = 36), r0, 250)
  }
  terra::writeStop(big)
  limitKb <- 1000 * 1024  # 1000 MB of address space for the whole R process
  underLimit <- function(call, env = character()) {
    script <- tempfile(fileext = ".R")
    on.exit(unlink(script))
    writeLines(c("library(veltrim)", call, "cat('searched\\n')"), script)
    # A run that fails is read from its output, not its status.
    suppressWarnings(system2(
      "bash", c("-c", shQuote(sprintf("ulimit -v %d && '%s' --vanilla -f '%s'",
                                       limitKb, file.path(R.home("bin"), "R"), script))),
      stdout = TRUE, stderr = TRUE, env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = ":")), env)))
  }
  status <- underLimit(sprintf("set.seed(1); lagSearch(terra::rast('%s'), tileSize = 250, filename = '%s', datatype = 'FLT8S')",
                               file, out))
  expect_true(any(grepl("searched", status)), info = paste(status, collapse = "\n"))
  # The default tiles fit the limit too, with GDAL's block cache kept small
  # as the README advises; the memory available is read under the limit.
  other <- tempfile(fileext = ".tif")
  on.exit(unlink(other), add = TRUE)
  status <- underLimit(c(
    sprintf("stopifnot(veltrim:::availableBytes() < %d * 1024)", limitKb),
    sprintf("x <- terra::rast('%s')", file),
    "stopifnot(prod(veltrim:::resolveTileSize(NULL, veltrim:::gridOf(x))) < 2000 * 2000)",
    sprintf("lagSearch(x, filename = '%s')", other)), env = "GDAL_CACHEMAX=64")
  expect_true(any(grepl("searched", status)), info = paste(status, collapse = "\n"))
  # A tile whose window alone exceeds the limit (1.1 GB as doubles): the
  # error names the tile and a tileSize to try. (Windows of half the grid,
  # read a few rows at a time and each block freed once copied, may just
  # fit.)
  status <- underLimit(sprintf("lagSearch(terra::rast('%s'), tileSize = c(2000, 1900))", file))
  expect_false(any(grepl("searched", status)))
  expect_true(any(grepl("the tile of columns 1 to 2000 and rows 1 to 1900 ran out of memory",
                        status, fixed = TRUE)), info = paste(status, collapse = "\n"))
  expect_true(any(grepl("try a smaller `tileSize`, such as 1000", status, fixed = TRUE)))
  # The same file read into memory and searched with the same tiles, without
  # limits, gives the same layers (tied cells included).
  inMemory <- terra::rast(file)
  terra::values(inMemory) <- terra::values(inMemory)
  set.seed(1)
  expect_true(sameLayers(terra::rast(out), lagSearch(inMemory, tileSize = 250)))
})

test_that("lagMotion() matches tile by tile as on the whole grid, on any plan", {
  set.seed(19)
  cx <- runif(250, -5, 55)
  cy <- runif(250, -5, 45)
  field <- function(x, y) {
    v <- 0
    for (k in seq_along(cx)) v <- v + exp(-((x - cx[k])^2 + (y - cy[k])^2) / 3)
    v
  }
  frames <- array(0, c(50, 40, 3))
  for (t in 1:3) frames[, , t] <- outer(1:50 - 1.3 * t, 1:40 - 0.6 * t, field)
  whole <- lagMotion(frames, patch = 7)
  for (size in list(9, c(17, 6), 50)) {
    expect_identical(lagMotion(frames, patch = 7, tileSize = size), whole, label = deparse(size))
  }
  expect_identical(withPlan(future::multisession, lagMotion(frames, patch = 7, tileSize = 20),
                            workers = 2), whole)
  # One draw from R's stream seeds the tiles, and no more are taken.
  set.seed(2)
  lagMotion(frames, patch = 7, tileSize = 20)
  drawn <- runif(2)
  set.seed(2)
  sample.int(.Machine$integer.max, 1L)
  expect_identical(drawn, runif(2))
  # File-backed frames are read by window in the workers, two layers at a time.
  r <- rasterOf(frames[, 40:1, ])
  file <- tempfile(fileext = ".tif")
  on.exit(unlink(file))
  terra::writeRaster(r, file, datatype = "FLT8S")
  expect_true(sameLayers(lagMotion(terra::rast(file), patch = 7, tileSize = 15),
                         lagMotion(r, patch = 7)))
  expect_error(lagMotion(frames, tileSize = -1), "`tileSize` must be one or two positive whole numbers")
})

test_that("a tiled search reads a file as the session sees it", {
  file <- tempfile(fileext = ".tif")
  on.exit(unlink(c(file, paste0(file, ".zip"))))
  a <- array(rnorm(18 * 15 * 3), c(18, 15, 3))  # no ties
  a[sample(length(a), 40)] <- -9  # a value to flag as missing
  terra::writeRaster(rasterOf(a), file, datatype = "FLT8S")
  # Settings made on the object in the session, which reopening the file by
  # name would lose; and names of GDAL's own that are not plain files.
  set <- list(
    NAflag = function(x) { terra::NAflag(x) <- -9; x },
    scoff = function(x) { terra::scoff(x) <- cbind(c(2, 3, 4), c(1, 0, -1)); x },
    window = function(x) { terra::window(x) <- terra::ext(300, 1500, 200, 1300); x },
    GTIFF_DIR = function(x) terra::rast(paste0("GTIFF_DIR:1:", file)),
    vsizip = function(x) {
      owd <- setwd(dirname(file))
      on.exit(setwd(owd))
      utils::zip(paste0(file, ".zip"), basename(file), flags = "-q")
      terra::rast(paste0("/vsizip/", file, ".zip/", basename(file)))
    })
  for (name in names(set)) {
    if (name == "vsizip" && !nzchar(Sys.which("zip"))) next
    x <- set[[name]](terra::rast(file))
    expect_false(terra::inMemory(x), label = name)
    expect_true(sameLayers(lagSearch(x, tileSize = 6), lagSearch(x)), label = name)
  }
})

test_that("an input file that changes during a tiled run stops it", {
  folder <- tempfile("inputs")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  files <- file.path(folder, c("a.tif", "b.tif"))
  other <- file.path(folder, "other.tif")
  write <- function(r, file, type = "FLT8S") {
    terra::writeRaster(r, file, datatype = type, overwrite = TRUE, gdal = "COMPRESS=NONE")
  }
  # Ways another program replaces a file while the first tiles are searched:
  # with another data type (so its size differs too), or with one of the
  # same size and modification time, renamed onto it or written in place.
  replacements <- c(list(type = function(file) write(smooth * 2, file, "FLT4S")),
                    sameStampReplacements(function(path) write(smooth * 2, path), other))
  # Read by the workers, or in the main process where a setting made in the
  # session keeps the workers from reopening the file, or where the layers
  # come from several files (one per period, say).
  opens <- list(
    one = function() terra::rast(files[1]),
    flagged = function() {
      x <- terra::rast(files[1])
      terra::NAflag(x) <- -9999
      x
    },
    stack = function() terra::rast(files),
    joined = function() c(terra::rast(files[1]), terra::rast(files[2])))
  # In squares, and into a file in bands of whole rows, written in pieces.
  cases <- expand.grid(open = names(opens), replace = names(replacements), tiles = c("squares", "bands"),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    for (file in files) write(smooth, file)
    # Whole seconds, which any file system keeps.
    Sys.setFileTime(files, as.POSIXct("2024-05-01 12:00:00", tz = "UTC"))
    x <- opens[[case$open]]()
    # The last of its files: every one is checked, not only the first.
    changed <- utils::tail(terra::sources(x), 1)
    expect_identical(file.size(changed), file.size(files[1]))
    calls <- 0
    replacing <- function(z0, zLagged) {
      calls <<- calls + 1
      if (calls == 1) replacements[[case$replace]](changed)
      rowSums(sweep(zLagged, 2, z0)^2)
    }
    out <- file.path(folder, "out.tif")
    expect_error(if (case$tiles == "squares") lagSearch(x, score = replacing, minimize = TRUE, tileSize = 10)
                 else lagSearch(x, score = replacing, minimize = TRUE, tileSize = c(37, 10), filename = out),
                 "changed during the run", fixed = TRUE, info = paste(case, collapse = " "))
    expect_false(file.exists(out))
    if (case$replace != "type") {
      expect_identical(file.size(changed), file.size(files[1]), info = paste(case, collapse = " "))
      expect_identical(file.info(changed)$mtime, file.info(files[files != changed][1])$mtime,
                       info = paste(case, collapse = " "))
    }
  }
})

test_that("stars objects are searched as they are laid out on the map", {
  skip_if_not_installed("stars")
  set.seed(23)
  # A small grid in small tiles, and one whose whole-grid result is written
  # in several blocks of rows.
  for (extents in list(c(14, 11), c(700, 800))) {
    nx <- extents[1]
    ny <- extents[2]
    a <- array(rnorm(nx * ny * 3), c(nx, ny, 3))  # [west to east, south to north, t]
    if (nx == 14) small <- a
    reference <- rasterOf(a[, ny:1, ])            # north up, 100 m cells from (0, 0)
    want <- terra::values(lagSearch(reference, lagTable("square", radius = 2)))
    # The same map stored with rows from the south, or columns from the east.
    layouts <- list(
      southUp = list(values = a, x = 0:(nx - 1) * 100, y = 0:(ny - 1) * 100),
      eastFirst = list(values = a[nx:1, ny:1, ], x = nx:1 * 100, y = ny:1 * 100))
    for (name in names(layouts)) {
      l <- layouts[[name]]
      d <- stars::st_dimensions(x = l$x, y = l$y, band = 1:3, cell_midpoints = FALSE)
      s <- stars::st_as_stars(list(v = l$values), dimensions = d)
      sf::st_crs(s) <- sf::st_crs("EPSG:32633")
      out <- tempfile(fileext = ".tif")
      for (size in list(NULL, if (nx < 100) 5 else c(nx, 300))) {
        written <- terra::rast(stars::st_as_stars(lagSearch(s, lagTable("square", radius = 2),
                                                           tileSize = size, filename = out,
                                                           overwrite = TRUE)))
        expect_equal(as.vector(terra::ext(written)), as.vector(terra::ext(reference)), info = name)
        got <- terra::values(terra::rast(out))
        expect_identical(is.na(got), is.na(want), info = name)
        expect_equal(got[!is.na(got)], want[!is.na(want)], info = name)
      }
      unlink(out)
    }
  }
  # A subset by index keeps its place on the map (longitude and latitude here,
  # so that distances depend on it).
  globe <- rasterOf(small[, 11:1, ], crs = "EPSG:4326")
  terra::ext(globe) <- c(0, 14, 40, 51)
  cut <- stars::st_as_stars(globe)[, 4:12, 3:9]
  cropped <- terra::crop(globe, terra::ext(3, 12, 42, 49))
  expect_equal(unname(sapply(lagSearch(cut), as.vector)),
               unname(terra::values(lagSearch(cropped))))
  # A rotated grid is refused.
  rotated <- stars::st_as_stars(globe)
  attr(attr(rotated, "dimensions"), "raster")$affine <- c(0.1, 0)
  expect_error(lagSearch(rotated), "is a rotated grid", class = "veltrim_error_argument")
})

test_that("stars proxies are read with their cuts, band selections and operations", {
  skip_if_not_installed("stars")
  file <- tempfile(fileext = ".tif")
  on.exit(unlink(file))
  terra::writeRaster(smooth, file, datatype = "FLT8S")
  p <- stars::read_stars(file, proxy = TRUE)
  cases <- list(cut = p[, 5:20, 3:18], arithmetic = p * 2 + 1, bands = p[, , , 2:4],
                all = (p[, 3:30, 2:25] - 1)[, , , c(1, 3, 4)])
  for (name in names(cases)) {
    proxy <- cases[[name]]
    inMemory <- lagSearch(stars::st_as_stars(proxy))
    for (size in list(NULL, 6)) {
      got <- lagSearch(proxy, tileSize = size)
      expect_equal(sapply(got, as.vector), sapply(inMemory, as.vector), info = name)
    }
  }
  # The bands are not frames of one moving scene: many cells take the
  # outermost lags, and both calls say so.
  for (frames in list(p, p[, 2:30, 3:27])) {
    expect_identical(suppressWarnings(lagMotion(frames, patch = 3, tileSize = 10)),
                     suppressWarnings(lagMotion(stars::st_as_stars(frames), patch = 3)))
  }
  # A proxy whose file has gone.
  gone <- tempfile(fileext = ".tif")
  file.copy(file, gone)
  q <- stars::read_stars(gone, proxy = TRUE)
  unlink(gone)
  expect_error(lagSearch(q, tileSize = 10), "has gone", class = "veltrim_error_argument")
})

test_that("a stars proxy's NA_value is missing in tiles as on the whole grid", {
  skip_if_not_installed("stars")
  file <- tempfile(fileext = ".tif")
  on.exit(unlink(file))
  set.seed(31)
  a <- array(rnorm(18 * 15 * 3), c(18, 15, 3))  # no ties
  flagged <- sample(length(a), 60)
  a[flagged] <- -9999  # missing by the reader's word only: the file flags nothing
  stars::write_stars(stars::st_as_stars(rasterOf(a)), file, type = "Float64", NA_value = NA)
  proxy <- stars::read_stars(file, proxy = TRUE, NA_value = -9999)
  inMemory <- stars::st_as_stars(proxy)
  expect_identical(sum(is.na(inMemory[[1]])), length(flagged))
  want <- sapply(lagSearch(inMemory, lagTable("square", radius = 2)), as.vector)
  search <- function(size) lagSearch(proxy, lagTable("square", radius = 2), tileSize = size)
  runs <- list(whole = function() search(NULL), tiles = function() search(6),
               workers = function() withPlan(future::multisession, search(6), workers = 2))
  for (name in names(runs)) expect_equal(sapply(runs[[name]](), as.vector), want, info = name)
})

test_that("each row band is handed on once its tiles are in, in band order", {
  tiles <- veltrim:::planTiles(c(30, 20), c(10, 5))  # 3 tiles in each of 4 bands
  context <- list(extents = c(30, 20), halo = 0L, clip = TRUE, windowBytes = 2^30)
  events <- character()
  work <- function(tile, window, context) {
    events <<- c(events, paste("tile", tile$band))
    list(cell = as.vector(window[, , 1]))
  }
  collect <- function(tiles, parts) {
    events <<- c(events, paste("band", tiles$band[1]))
    # Each part is its own tile's.
    for (k in seq_len(nrow(tiles))) {
      t <- tiles[k, ]
      expect_identical(parts[[k]]$cell, as.vector(outer(t$c0:t$c1, 100 * (t$r0:t$r1), `+`)))
    }
  }
  readInMain <- function(c0, c1, r0, r1) array(outer(c0:c1, 100 * (r0:r1), `+`), c(c1 - c0 + 1L, r1 - r0 + 1L, 1L))
  # One process: a band is collected before the next band's tiles are
  # searched, so no more than a band of results waits.
  veltrim:::mapTiles(tiles, context, work, collect, readInMain = readInMain)
  expect_identical(events, paste(rep(c("tile", "tile", "tile", "band"), 4), rep(1:4, each = 4)))
  # Two workers: the bands still come in order, each whole.
  events <- character()
  withPlan(future::multisession, veltrim:::mapTiles(tiles, context, work, collect,
                                                    readInMain = readInMain), workers = 2)
  expect_identical(events, paste("band", 1:4))
})

test_that("default tiles are made of the file's blocks and fit the memory", {
  grid <- list(extents = c(4000L, 3000L), nt = 24L, fileBacked = TRUE)
  cases <- list(strips = c(4000, 2), wideStrips = c(4000, 16), blocks = c(256, 256),
                oddBlocks = c(300, 100), none = NULL)
  for (available in c(2^30, 8 * 2^30)) {
    budget <- min(128 * 2^20, available / 16)
    for (name in names(cases)) {
      grid$blockSize <- cases[[name]]
      size <- veltrim:::defaultTileSize(grid, available, cache = 0)
      label <- paste(name, available)
      expect_lte(8 * grid$nt * prod(size), budget, label = label)
      if (name %in% c("strips", "wideStrips")) {
        expect_identical(size[1], 4000L, label = label)
        expect_identical(size[2] %% as.integer(cases[[name]][2]), 0L, label = label)
      } else if (!is.null(cases[[name]])) {
        expect_identical(size %% as.integer(cases[[name]]), c(0L, 0L), label = label)
      }
      # Not much smaller than the budget allows.
      expect_gt(8 * grid$nt * prod(size), budget / 4, label = label)
    }
  }
  # A grid that fits comfortably is searched whole.
  expect_identical(veltrim:::defaultTileSize(grid, 2^40), grid$extents)
})

test_that("default tiles leave room for a result in memory, the halo and GDAL's cache", {
  grid <- list(extents = c(3000L, 3000L), nt = 30L, fileBacked = TRUE)
  cells <- prod(as.double(grid$extents))
  windowOf <- function(size, halo) 8 * grid$nt * prod(size + 2 * halo)
  # The result of lagSearch() on this grid in memory takes 6 layers.
  result <- 8 * cells * 6
  # wide: a halo that makes bands give way to squares.
  cases <- list(
    list(name = "strips, file", block = c(3000, 1), halo = 1L, held = 0, available = 2^30, wide = FALSE),
    list(name = "strips, in memory", block = c(3000, 1), halo = 1L, held = result, available = 2^31,
         wide = FALSE),
    list(name = "blocks, in memory", block = c(256, 256), halo = 2L, held = result, available = 2^31,
         wide = FALSE),
    list(name = "blocks, halo", block = c(256, 256), halo = 40L, held = result, available = 2^32,
         wide = FALSE),
    list(name = "strips, wide halo", block = c(3000, 1), halo = 268L, held = 0, available = 2^32,
         wide = TRUE))
  for (case in cases) {
    grid$blockSize <- case$block
    room <- case$available - case$held
    budget <- min(128 * 2^20, room / 16)
    # Whatever GDAL's cache on this machine, it only takes from the room.
    size <- veltrim:::resolveTileSize(NULL, grid, halo = case$halo, held = case$held,
                                      available = case$available)
    expect_lte(windowOf(size, case$halo), budget, label = case$name)
    # Without GDAL's cache: not much smaller than the budget allows.
    exact <- veltrim:::defaultTileSize(grid, case$available, case$halo, case$held, cache = 0)
    expect_lte(windowOf(exact, case$halo), budget, label = case$name)
    expect_gt(windowOf(exact, case$halo), budget / 4, label = case$name)
    if (case$block[1] == 3000 && !case$wide) expect_identical(exact[1], 3000L, label = case$name)
    # A wide halo gives squares, even of a file of strips.
    if (case$wide) expect_identical(exact[1], exact[2], label = case$name)
  }
  # A grid searched whole when nothing else is held is tiled when the result
  # in memory takes most of the room, and when GDAL's cache may take half.
  small <- list(extents = c(200L, 200L), nt = 10L, fileBacked = TRUE, blockSize = c(200, 1))
  available <- 64 * 2^20
  expect_identical(veltrim:::defaultTileSize(small, available, cache = 0), small$extents)
  expect_lt(prod(veltrim:::defaultTileSize(small, available, held = 48 * 2^20, cache = 0)),
            prod(small$extents))
  expect_lt(prod(veltrim:::defaultTileSize(small, available, cache = 2^30)), prod(small$extents))
})

test_that("windows are read a few rows at a time, straight into place", {
  # Cell (c, r) of layer l of a 40 x 30 grid holds c + 100 r + 10000 l.
  nx <- 40L
  nt <- 3L
  requests <- list()
  read <- function(c0, c1, r0, r1) {
    requests[[length(requests) + 1L]] <<- c(c0, c1, r0, r1)
    array(outer(outer(c0:c1, 100 * (r0:r1), `+`), 10000 * seq_len(nt), `+`),
          c(c1 - c0 + 1L, r1 - r0 + 1L, nt))
  }
  expected <- function(cols, rows) {
    v <- array(outer(outer(cols, 100 * rows, `+`), 10000 * seq_len(nt), `+`),
               c(length(cols), length(rows), nt))
    v[is.na(v)] <- NA_real_
    v
  }
  cases <- list(
    list(cols = 1:40, rows = 1:30),                       # the whole grid
    list(cols = c(NA, NA, 1:12), rows = c(NA, 1:30, NA)),  # padded beyond the grid
    list(cols = c(39:40, 1:5), rows = 3:9),               # wrapped across the x axis
    list(cols = 7L, rows = 30L))                           # one cell
  for (case in cases) {
    requests <- list()
    window <- veltrim:::fillWindow(case$cols, case$rows, nx, read)
    expect_identical(window, expected(case$cols, case$rows))
    # A tiny budget: every read after the first (one row) takes at most
    # 2^20 bytes of whole rows, far less than the window here.
    rows <- vapply(requests, function(r) r[4] - r[3] + 1L, 1L)
    expect_identical(rows[1], 1L)
    expect_true(all(rows * 8 * nx * nt <= 2^20))
  }
  # A window of 8 MB or more is read in eighths of it.
  wide <- 32768L
  requests <- list()
  big <- function(c0, c1, r0, r1) {
    requests[[length(requests) + 1L]] <<- c(r0, r1)
    array(0, c(c1 - c0 + 1L, r1 - r0 + 1L, 1L))
  }
  window <- veltrim:::fillWindow(seq_len(wide), 1:64, wide, big)
  expect_identical(dim(window), c(wide, 64L, 1L))
  rows <- vapply(requests, function(r) r[2] - r[1] + 1L, 1L)
  expect_identical(rows, c(1L, rep(8L, 7L), 7L))
})

test_that("running out of memory names the tile, the whole grid's one included", {
  # A real allocation failure, at once: 256 TB.
  hungry <- function(...) numeric(2^45)
  # The motion and analogue searches take no function of the caller's: their
  # tiles' work is swapped for one that fails so.
  ns <- asNamespace("veltrim")
  kept <- mget(c("estimateMotion", "analogTile"), envir = ns)
  swap <- function(values) {
    for (name in names(values)) {
      unlockBinding(name, ns)
      assign(name, values[[name]], envir = ns)
      lockBinding(name, ns)
    }
  }
  swap(list(estimateMotion = hungry, analogTile = hungry))
  on.exit(swap(kept))
  runs <- list(
    lagSearch = function(size) lagSearch(smooth, score = hungry, minimize = TRUE, tileSize = size),
    lagMotion = function(size) lagMotion(smooth, refine = FALSE, tileSize = size),
    lagAnalog = function(size) {
      lagAnalog(smooth[[1:2]], smooth[[3:4]], tolerance = 1, maxDistance = 0.3, tdiff = 1,
                tileSize = size)
    })
  cases <- list(list(size = NULL, tile = "columns 1 to 37 and rows 1 to 29", try = 18),
                list(size = c(37, 29), tile = "columns 1 to 37 and rows 1 to 29", try = 18),
                list(size = 10, tile = "columns 1 to 10 and rows 1 to 10", try = 5))
  for (run in names(runs)) {
    for (case in cases) {
      label <- paste(run, deparse(case$size))
      err <- tryCatch(runs[[run]](case$size), error = function(e) e)
      expect_s3_class(err, "error")
      expect_match(conditionMessage(err), paste0("the tile of ", case$tile, " ran out of memory"),
                   fixed = TRUE, label = label)
      expect_match(conditionMessage(err), paste0("try a smaller `tileSize`, such as ", case$try),
                   fixed = TRUE, label = label)
    }
  }
})

test_that("a result too large for memory is refused before the work, naming filename", {
  # Runs R under an address-space limit: run by tools/run-tests.R, not on CRAN.
  skip_on_cran()
  skipUnlessLimits()
  file <- tempfile(fileext = ".tif")
  out <- tempfile(fileext = ".tif")
  on.exit(unlink(c(file, out)))
  set.seed(8)
  terra::writeRaster(rasterOf(array(runif(1500 * 1500 * 2), c(1500, 1500, 2))), file)
  setup <- sprintf("x <- terra::rast('%s')", file)
  # 2.25 million cells: 6 layers of doubles take 103 MB, and three times that
  # while the result is built, above what the limit leaves.
  limit <- addressSpaceAfter(setup) + 200
  calls <- c(lagSearch = "lagSearch(x)", lagSearchTiled = "lagSearch(x, tileSize = 500)",
             lagMotion = "lagMotion(x, refine = FALSE, tileSize = 500)",
             lagAnalog = "lagAnalog(x[[1]], x[[2]], tolerance = 1, maxDistance = 0.2, tdiff = 1)")
  layers <- c(lagSearch = 6, lagSearchTiled = 6, lagMotion = 5, lagAnalog = 7)
  status <- underAddressLimit(c(setup, sprintf(
    "cat('%s:', tryCatch({%s; 'no error'}, error = conditionMessage), '\\n')", names(calls), calls),
    # Written to a file, the same search fits.
    sprintf("invisible(lagSearch(x, tileSize = 500, filename = '%s'))", out)), limit)
  shown <- paste(status, collapse = "\n")
  for (run in names(calls)) {
    said <- grep(paste0("^", run, ":"), status, value = TRUE)
    expect_length(said, 1L)
    expect_match(said, sprintf("the result is too large to build in memory: %d layers of 2250000 cells",
                               layers[[run]]), fixed = TRUE, info = shown)
    expect_match(said, "give `filename`", fixed = TRUE, info = shown)
  }
  expect_true("finished" %in% status, info = shown)
  expect_identical(terra::nlyr(terra::rast(out)), 6)
})

test_that("default tiles fit a limit, and running short of memory is never a raw failure", {
  # Runs R under an address-space limit: run by tools/run-tests.R, not on CRAN.
  skip_on_cran()
  skipUnlessLimits()
  file <- tempfile(fileext = ".tif")
  on.exit(unlink(file))
  set.seed(9)
  field <- outer(1:1200, 1:1200, function(x, y) sin(x / 30) + cos(y / 40))
  terra::writeRaster(rasterOf(array(rep(field, 8) + rnorm(1200 * 1200 * 8, sd = 0.05),
                                    c(1200, 1200, 8))), file, datatype = "FLT4S")
  setup <- sprintf("x <- terra::rast('%s')", file)
  base <- addressSpaceAfter(setup)
  # Into a file, with 175 MB to spare: the analogue search's default tiles
  # leave room for what the main process writes and holds besides.
  out <- tempfile(fileext = ".tif")
  on.exit(unlink(out), add = TRUE)
  status <- underAddressLimit(c(setup, sprintf(paste0(
    "invisible(lagAnalog(x[[1:4]], x[[5:8]], tolerance = 0.1, maxDistance = 1, tdiff = 4, ",
    "filename = '%s'))"), out)), base + 175)
  expect_true("finished" %in% status, info = paste(status, collapse = "\n"))
  expect_identical(terra::nlyr(terra::rast(out)), 7)
  # In memory, 66 MB of layers: refused before the work, refused once the
  # copies made to build it ran short, or built; in the package's words,
  # never the allocator's.
  for (room in c(210, 310)) {
    status <- underAddressLimit(c(setup, paste0(
      "said <- tryCatch({lagSearch(x); 'built'}, error = conditionMessage); ",
      "cat('said:', said, '\\n')")), base + room)
    shown <- paste(status, collapse = "\n")
    said <- grep("^said:", status, value = TRUE)
    expect_length(said, 1L)
    expect_match(said, "^said: (built|the result is too large to build in memory: 6 layers)",
                 info = shown, label = paste(room, "MB"))
    expect_true("finished" %in% status, info = shown)
  }
})
