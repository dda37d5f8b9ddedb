#!/usr/bin/env bash
# Installs what is missing, installs the package into a private library and
# runs the benchmark (several minutes; VELTRIM_BENCH_REPS sets the number of
# repetitions, VELTRIM_BENCH_PARTS the parts: VELTRIM_BENCH_PARTS=tiles runs
# the tiled search into a file against the machine's ceiling, independent
# processes that read and search the same tiles, at 1, 4 and 8 workers, and
# prints both, their ratio and where the time goes tile by tile).
exec bash "$(dirname "$0")/with-package.sh" Rscript bench/bench.R
