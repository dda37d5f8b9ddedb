#!/usr/bin/env bash
# Runs the test suite under valgrind memcheck and fails on any invalid read
# or write, use of uninitialised memory or leak whose stack passes through
# the package's library. R's own allocations that live until exit are not
# the package's and are not counted. The tests of the raster, motion,
# advection, tile, plotting (ggplot2 layers too), file, calendar and
# climate-velocity layers (gradients, trajectories and their classes),
# which are R code over the same routines (and far too slow under
# valgrind), are left to the sanitizer run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh valgrind
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/lib"
R CMD INSTALL --no-multiarch --preclean -l "$work/lib" . >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
VELTRIM_TEST_SKIP="lagsearch|motion|advect|plot|tiles|output-files|analog|gradient|trajector|calendars|units-files|gg-" R_LIBS="$work/lib" R --vanilla --no-echo -d "valgrind --tool=memcheck --leak-check=full \
  --track-origins=yes --num-callers=40 --log-file=$work/valgrind.log" \
  -f tools/run-tests.R >"$work/tests.log" 2>&1 || { cat "$work/tests.log"; exit 1; }
tail -n 2 "$work/tests.log"
# One record per error: the lines from an error's headline to the blank line.
awk -v RS="==[0-9]+== \n" '/veltrim\.so/ && /(Invalid|uninitialised|Uninitialised|definitely lost|indirectly lost|Mismatched|overlap)/' \
  "$work/valgrind.log" >"$work/ours.log"
grep -E "ERROR SUMMARY|definitely lost|indirectly lost" "$work/valgrind.log" | tail -n 3
if [ -s "$work/ours.log" ]; then
  cat "$work/ours.log"
  echo "valgrind: errors in the package's code"
  exit 1
fi
echo "valgrind: no errors in the package's code"
