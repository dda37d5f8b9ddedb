# Time stamps of every kind as decimal years, each in its own calendar, so
# that the time between two series stamped differently (an observed
# baseline in dates against a model's future in a 360-day calendar, or in
# terra's years) is a difference of years and not of counts from different
# zero points.
#
# Dates and times of the standard calendar count years of 365.25 days from
# 1970; a model calendar (a NetCDF file read by terra, a PCICt value) years
# of its own length; terra's years and year-months are years already.

# The time stamps as numbers in the unit they name (seconds for dates and
# times, years or months for terra's steps of those), their length of a
# year, and the decimal years they stand for. NULL without stamps.
timeScale <- function(grid) {
  t <- grid$time
  if (is.null(t)) return(NULL)
  # Seconds since year 0 of a model's calendar, whose year is not 365.25 days.
  if (!is.null(grid$calendar)) {
    return(withYears(list(values = grid$calendar$seconds, unit = "s", perYear = grid$calendar$year)))
  }
  if (inherits(t, "PCICt")) {
    return(withYears(list(values = as.numeric(t), unit = "s", perYear = pcictYear(t), origin = 1970)))
  }
  if (inherits(t, c("POSIXct", "Date"))) {
    return(withYears(list(values = as.numeric(as.POSIXct(t)), unit = "s", origin = 1970)))
  }
  scale <- switch(if (is.null(grid$timeStep)) "" else grid$timeStep,
                  years = list(values = as.numeric(t), unit = "year"),
                  # Months of the year, 1 to 12 every year: no count of months.
                  months = list(values = as.numeric(t), unit = "month", ofYear = TRUE),
                  # Decimal years, a twelfth for each month.
                  yearmonths = list(values = round(as.numeric(t) * 12), unit = "month"),
                  NULL)
  if (is.null(scale)) NULL else withYears(scale)
}

# `years`: the stamps as decimal years, `origin` (the year of value 0) plus
# the values in years of the scale's length.
withYears <- function(scale) {
  origin <- if (is.null(scale$origin)) 0 else scale$origin
  scale$years <- origin + scale$values / perYear(scale)
  scale
}

# The stamps of `layers` alone.
scaleLayers <- function(scale, layers) {
  scale$values <- scale$values[layers]
  scale$years <- scale$years[layers]
  scale
}

# Seconds in a year of a PCICt value's calendar: 360, 365 or 366 days, or
# 365.25 for its Gregorian ones.
pcictYear <- function(t) {
  days <- attr(t, "dpy", exact = TRUE)
  (if (is.null(days)) 365.25 else as.numeric(days)) * 86400
}

# The CF name of a PCICt value's calendar.
pcictCalendar <- function(t) {
  cal <- attr(t, "cal", exact = TRUE)
  switch(if (is.null(cal)) "" else as.character(cal), "360" = "360_day", "365" = "noleap",
         "366" = "all_leap", proleptic_gregorian = "proleptic_gregorian", "standard")
}

# Given times (`times` of gradientVelocity()) as decimal years: numbers are
# years; dates and times of the standard calendar, or PCICt values of a
# model's, are taken in their calendar as the layers' own stamps are.
givenYears <- function(times) {
  if (inherits(times, "PCICt")) return(1970 + as.numeric(times) / pcictYear(times))
  if (inherits(times, c("Date", "POSIXct"))) return(1970 + as.numeric(as.POSIXct(times)) / yearsPer("s"))
  if (is.numeric(times)) return(as.double(times))
  NULL
}

# The refusal of stamps that are months of the year (terra's "months"):
# without their years, neither the order of the layers in time nor the time
# between them is known, and reading them as a count of months would give
# a series over more than a year a wrong trend without a word.
refuseMonthsOfYear <- function(scale, need, arg, what) {
  if (!isTRUE(scale$ofYear)) return(invisible())
  argError(need, " must be given: the time stamps of the layers of `", arg, "` are months of ",
           "the year (terra's time step \"months\"), which carry no year, so ", what,
           " is not known; give ", need, ", or stamp the layers with dates that have their ",
           "years, for example terra::time(x, tstep = \"yearmonths\") <- dates")
}

# The length of a year in the unit of the stamps `scale` (as timeScale()
# gives them).
perYear <- function(scale) {
  if (!is.null(scale$perYear)) scale$perYear else yearsPer(scale$unit)
}

# The unit of time that velocities are given per.
timeUnit <- function(grid) {
  scale <- timeScale(grid)
  if (is.null(scale)) "frame" else scale$unit
}
