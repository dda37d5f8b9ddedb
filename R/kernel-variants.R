# Which compiled kernel variant (portable, AVX2, AVX-512) a search runs.

# The kernel variants this machine runs, narrowest first: each is asked for
# in turn, and the compiled search refuses one the CPU or the build cannot run.
kernelVariants <- function() {
  old <- Sys.getenv("VELTRIM_KERNEL", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("VELTRIM_KERNEL") else Sys.setenv(VELTRIM_KERNEL = old))
  runs <- vapply(c("portable", "avx2", "avx512"), function(variant) {
    Sys.setenv(VELTRIM_KERNEL = variant)
    !inherits(try(probeKernel(), silent = TRUE), "try-error")
  }, TRUE)
  names(runs)[runs]
}

# The variant a search runs now. The compiled search judges VELTRIM_KERNEL
# itself, so a probe search under the current setting raises its error for a
# name it refuses; a name it accepts is the variant it runs.
kernelVariant <- function() {
  probeKernel()
  chosen <- Sys.getenv("VELTRIM_KERNEL")
  if (nzchar(chosen)) return(chosen)
  runs <- kernelVariants()
  runs[length(runs)]
}

# A search of one interior cell, which chooses a kernel variant.
probeKernel <- function() {
  invisible(sqDiffIndex(array(0, c(3, 1)), matrix(1)))
}
