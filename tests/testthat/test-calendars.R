# The time between periods and the trend of a series, from stamps of every
# kind, each taken in its own calendar.

# A small lon/lat grid of 4 x 3 cells at 10..14 E, 48..51 N, and a
# climate warming eastward so that analogues lie a few cells away.
calendarGrid <- list(lon = 10.5 + 0:3, lat = 50.5 - 0:2)

calendarValues <- function(K, shift) {
  base <- outer(seq_along(calendarGrid$lon), seq_along(calendarGrid$lat), function(i, j) i + 0.1 * j)
  array(rep(base, K) + shift + rep(seq_len(K) - 1, each = length(base)) * 0.01,
        c(dim(base), K))
}

# A NetCDF file of the grid whose layers lie `days` days after 1850-01-01
# of `calendar`.
calendarNetCDF <- function(days, calendar, values) {
  file <- tempfile(fileext = ".nc")
  dims <- list(ncdf4::ncdim_def("lon", "degrees_east", calendarGrid$lon),
               ncdf4::ncdim_def("lat", "degrees_north", calendarGrid$lat),
               ncdf4::ncdim_def("time", "days since 1850-01-01", days, calendar = calendar,
                                unlim = TRUE))
  var <- ncdf4::ncvar_def("tas", "K", dims, missval = 1e20, prec = "double")
  nc <- ncdf4::nc_create(file, var)
  ncdf4::ncvar_put(nc, var, values)
  ncdf4::nc_close(nc)
  file
}

# The same whose layers lie at the starts of `years` in `calendar`.
calendarFile <- function(years, calendar, values) {
  days <- switch(calendar,
                 "360_day" = (years - 1850) * 360,
                 noleap = (years - 1850) * 365,
                 all_leap = (years - 1850) * 366,
                 as.numeric(as.Date(sprintf("%d-01-01", years)) - as.Date("1850-01-01")))
  calendarNetCDF(days, calendar, values)
}

calendarRaster <- function(values) {
  terra::rast(aperm(values, c(2, 1, 3)), extent = terra::ext(10, 14, 48, 51), crs = "OGC:CRS84")
}

calendarStars <- function(values, stamps) {
  s <- stars::st_as_stars(list(tas = values),
                          # stars takes the values as the cells' edges.
                          dimensions = stars::st_dimensions(x = calendarGrid$lon - 0.5,
                                                            y = calendarGrid$lat + 0.5,
                                                            time = seq_len(dim(values)[3])))
  s <- sf::st_set_crs(s, "OGC:CRS84")
  stars::st_set_dimensions(s, "time", values = stamps)
}

# The layers of the years `years` (starts of the years), stamped in each
# kind; values shifted by `shift`.
stampedSeries <- function(kind, years, shift = 0) {
  v <- calendarValues(length(years), shift)
  jan <- as.Date(sprintf("%d-01-01", years))
  switch(kind,
         Date = {
           r <- calendarRaster(v)
           terra::time(r) <- jan
           r
         },
         POSIXct = {
           r <- calendarRaster(v)
           terra::time(r) <- as.POSIXct(jan, tz = "UTC")
           r
         },
         years = {
           r <- calendarRaster(v)
           terra::time(r, tstep = "years") <- years
           r
         },
         yearmonths = {
           r <- calendarRaster(v)
           terra::time(r, tstep = "yearmonths") <- jan
           r
         },
         standard = , gregorian = , `360_day` = , noleap = , all_leap = {
           # terra reads all_leap as the standard calendar, and says so.
           suppressWarnings(terra::rast(calendarFile(years, kind, v)))
         },
         starsDate = calendarStars(v, jan),
         `stars 360_day` = calendarStars(v, PCICt::as.PCICt(sprintf("%d-01-01", years), cal = "360")),
         `stars noleap` = calendarStars(v, PCICt::as.PCICt(sprintf("%d-01-01", years), cal = "noleap")),
         # read_stars() gives PCICt stamps; the file names no CRS.
         `stars 360_day file` = sf::st_set_crs(stars::read_stars(calendarFile(years, "360_day", v),
                                                                 quiet = TRUE), "OGC:CRS84"))
}

stampKinds <- c("Date", "POSIXct", "years", "yearmonths", "standard", "gregorian", "360_day",
                "noleap", "all_leap", "starsDate", "stars 360_day", "stars noleap",
                "stars 360_day file")

skipWithoutStampKinds <- function() {
  skip_if_not_installed("terra")
  skip_if_not_installed("stars")
  skip_if_not_installed("ncdf4")
  skip_if_not_installed("PCICt")
}

test_that("the years between periods stamped in different kinds and calendars are those of their calendars", {
  skipWithoutStampKinds()
  # Present 1981-1983, future 2071-2073: 90 years apart in every calendar.
  # Dates count years of 365.25 days, a day off at most the starts of years.
  known <- 90
  for (p in stampKinds) {
    present <- stampedSeries(p, 1981:1983)
    for (f in stampKinds) {
      # terra and stars periods pair too: their grids of one CRS compare alike.
      future <- stampedSeries(f, 2071:2073, shift = 1)
      label <- paste(p, "against", f)
      set.seed(3)
      got <- lagAnalog(present, future, tolerance = 0.15, maxDistance = 400)
      set.seed(3)
      want <- lagAnalog(present, future, tolerance = 0.15, maxDistance = 400, tdiff = known)
      values <- function(r) if (inherits(r, "SpatRaster")) terra::values(r)[, "velocity"] else as.vector(r$velocity)
      expect_true(any(values(want) > 0, na.rm = TRUE), label = label)
      # Within a day in 90 years.
      expect_equal(values(got), values(want), tolerance = 1 / 365 / known, label = label)
    }
  }
})

test_that("a series' trend is per year of its own calendar, from its stamps or from given times", {
  skipWithoutStampKinds()
  for (kind in stampKinds) {
    # A warming of 0.01 a layer, one layer a year.
    x <- stampedSeries(kind, 2001:2005)
    trend <- gradientVelocity(x)
    got <- if (inherits(trend, "SpatRaster")) terra::values(trend)[, "trend"] else as.vector(trend$trend)
    expect_equal(got, rep(0.01, 12), tolerance = 1e-3, label = kind)
  }
  # Given times: PCICt values in a 360-day calendar are years of 360 days.
  x <- stampedSeries("Date", 2001:2005)
  stamps <- PCICt::as.PCICt(sprintf("%d-01-01", 2001:2005), cal = "360")
  expect_equal(terra::values(gradientVelocity(x, times = stamps))[, "trend"], rep(0.01, 12),
               tolerance = 1e-9)
  days360 <- PCICt::as.PCICt(sprintf("2001-01-%02d", 1:5), cal = "360")
  expect_equal(terra::values(gradientVelocity(x, times = days360))[, "trend"], rep(3.6, 12),
               tolerance = 1e-9)
})

test_that("periods of which one has no time stamps ask for tdiff and name the one", {
  skipWithoutStampKinds()
  stamped <- stampedSeries("360_day", 2071:2073, shift = 1)
  bare <- calendarRaster(calendarValues(3, 0))
  expect_error(lagAnalog(bare, stamped, tolerance = 0.15, maxDistance = 400),
               class = "veltrim_error_argument",
               regexp = "`tdiff` must be given: the layers of `present` have no time stamps")
  expect_error(lagAnalog(stampedSeries("Date", 1981:1983), bare + 1, tolerance = 0.15,
                         maxDistance = 400),
               class = "veltrim_error_argument",
               regexp = "`tdiff` must be given: the layers of `future` have no time stamps")
})

test_that("random dates give the same years through every kind of stamp of their calendar", {
  skipWithoutStampKinds()
  # PCICt's own calendar arithmetic is the reference: a date's decimal year
  # is 1970 plus its seconds since 1970 in years of the calendar's length.
  # (PCICt has no all_leap calendar: the table of kinds above covers it.)
  calendars <- list(`360_day` = "360", noleap = "noleap", standard = "gregorian")
  reference <- function(dates, cal) {
    t <- PCICt::as.PCICt(dates, cal = cal)
    days <- attr(t, "dpy")
    1970 + as.numeric(t) / ((if (is.null(days)) 365.25 else days) * 86400)
  }
  # The layers of `dates` in a NetCDF file of the calendar, counted in days
  # since 1850-01-01 as PCICt counts them.
  fileOf <- function(dates, calendar) {
    cal <- calendars[[calendar]]
    days <- (as.numeric(PCICt::as.PCICt(dates, cal = cal)) -
               as.numeric(PCICt::as.PCICt("1850-01-01", cal = cal))) / 86400
    calendarNetCDF(days, calendar, calendarValues(length(dates), 0))
  }
  kindsOf <- function(dates, calendar) {
    cal <- calendars[[calendar]]
    kinds <- list(file = suppressWarnings(terra::rast(fileOf(dates, calendar))),
                  PCICt = calendarStars(calendarValues(length(dates), 0), PCICt::as.PCICt(dates, cal = cal)))
    if (calendar == "standard") {
      kinds$Date <- calendarRaster(calendarValues(length(dates), 0))
      terra::time(kinds$Date) <- as.Date(dates)
      kinds$starsDate <- calendarStars(calendarValues(length(dates), 0), as.Date(dates))
    }
    kinds
  }
  set.seed(40)
  for (case in seq_len(24)) {
    calendar <- names(calendars)[(case - 1) %% length(calendars) + 1]
    K <- sample(1:4, 1)
    randomDates <- function(from) {
      sprintf("%d-%02d-%02d", sample(from + 0:40, K, replace = TRUE), sample(12, K, replace = TRUE),
              sample(28, K, replace = TRUE))
    }
    present <- randomDates(1900)
    future <- randomDates(2000)
    want <- mean(reference(future, calendars[[calendar]])) - mean(reference(present, calendars[[calendar]]))
    ps <- kindsOf(present, calendar)
    fs <- kindsOf(future, calendar)
    for (p in names(ps)) {
      for (f in names(fs)) {
        got <- analogTimeDifference(NULL, analogInput(ps[[p]], fs[[f]], NULL))
        expect_equal(got, want, tolerance = 1e-9,
                     label = sprintf("%s: %s (%s) against %s (%s)", calendar, p,
                                     paste(present, collapse = " "), f, paste(future, collapse = " ")))
      }
    }
  }
})
