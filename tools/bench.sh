#!/usr/bin/env bash
# Installs what is missing, installs the package into a private library and
# runs the benchmark (a few minutes; set VELTRIM_BENCH_REPS for more or
# fewer repetitions).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
lib="$(mktemp -d)"
trap 'rm -rf "$lib"' EXIT
R CMD INSTALL --no-multiarch --preclean -l "$lib" . >"$lib/install.log" 2>&1 ||
  { cat "$lib/install.log"; exit 1; }
R_LIBS="$lib" Rscript bench/bench.R
