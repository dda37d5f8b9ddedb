#!/usr/bin/env bash
# Installs what is missing, installs the package into a private library and
# runs the benchmark (a few minutes; VELTRIM_BENCH_REPS sets the number of
# repetitions).
exec bash "$(dirname "$0")/with-package.sh" Rscript bench/bench.R
