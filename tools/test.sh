#!/usr/bin/env bash
# Without arguments: installs what is missing, installs the package into a
# fresh private library and runs the whole suite.
#
# With test files (tiles, test-tiles.R or tests/testthat/test-tiles.R):
# installs into a library kept between runs (.lib, or $VELTRIM_LIB), which
# recompiles only the C++ sources that changed, and runs those files alone.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 0 ] && exec bash tools/with-package.sh Rscript tools/run-tests.R
bash tools/setup.sh
lib="${VELTRIM_LIB:-$PWD/.lib}"
# The sources compile side by side: a first install takes about 20 s.
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}"
mkdir -p "$lib"
# make does not know which sources include a header: a changed header
# rebuilds them all.
if [ -n "$(find src -name '*.h' -newer src/veltrim.so 2>/dev/null)" ]; then rm -f src/*.o; fi
R CMD INSTALL --no-multiarch -l "$lib" . >"$lib/install.log" 2>&1 ||
  { cat "$lib/install.log"; exit 1; }
R_LIBS="$lib" Rscript tools/run-tests.R "$@"
