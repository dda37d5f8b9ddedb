# R in a process of its own under an address-space limit (ulimit -v).

skipUnlessLimits <- function() {
  skip_on_os(c("windows", "mac"))
  skip_if(nzchar(Sys.getenv("ASAN_OPTIONS")), "address space limits do not mix with AddressSanitizer")
  skip_if(Sys.which("bash") == "" || Sys.which("timeout") == "")
}

# Runs `lines` with veltrim attached in a fresh R under `limitMb` MB of
# address space (none for NA) and gives its output, stdout and stderr, in
# which "finished" stands alone on a line where the lines ran through. A
# generous `timeout` only turns a run that never ends into a failed one.
underAddressLimit <- function(lines, limitMb = NA, env = character(), timeout = 600) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("library(veltrim)", lines, "cat('finished\\n')"), script)
  limit <- if (is.na(limitMb)) "" else sprintf("ulimit -v %d && ", as.integer(limitMb * 1024))
  # A run that fails is read from its output, not its status.
  suppressWarnings(system2(
    "bash", c("-c", shQuote(sprintf("%stimeout %d '%s' --vanilla -f '%s'", limit, as.integer(timeout),
                                     file.path(R.home("bin"), "R"), script))),
    stdout = TRUE, stderr = TRUE, env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = ":")), env)))
}

# The address space (MB) a fresh R holds once `lines` have run: limits in
# tests are set that far above it, whatever this machine's R and libraries
# take.
addressSpaceAfter <- function(lines, env = character()) {
  out <- underAddressLimit(c(lines, paste0("cat('VmSize', sub('[^0-9]*([0-9]+).*', '\\\\1', ",
                                           "grep('^VmSize', readLines('/proc/self/status'), value = TRUE)), '\\n')")),
                           env = env)
  size <- as.numeric(sub("^VmSize ", "", grep("^VmSize [0-9]+", out, value = TRUE)))
  if (length(size) != 1L) stop("could not measure the address space:\n", paste(out, collapse = "\n"))
  size / 1024
}
