#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer
# (gcc, against the stock R) and runs the whole test suite under them. Any
# sanitizer report fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
flags="-g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cat >"$work/Makevars" <<MAKEVARS
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MAKEVARS
mkdir "$work/lib"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-test-load --preclean -l "$work/lib" . \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
grep -q -- "-fsanitize=address" "$work/install.log" || { echo "sanitizer flags not used"; exit 1; }
asan="$(gcc -print-file-name=libasan.so)"
set +e
# R itself frees little at exit, so leak detection stays off here; valgrind
# (tools/valgrind.sh) checks the package's own allocations for leaks.
# Tests that ask for more memory than any machine has expect R's own
# "cannot allocate" error: the allocator returns NULL to R rather than
# abort.
LD_PRELOAD="$asan" \
  ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:print_summary=1:allocator_may_return_null=1" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  R_LIBS="$work/lib" Rscript tools/run-tests.R >"$work/tests.log" 2>&1
status=$?
set -e
cat "$work/tests.log"
if grep -q -E "ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer" "$work/tests.log"; then
  echo "sanitizer reports found"
  exit 1
fi
[ "$status" -eq 0 ] || { echo "tests failed under the sanitizers (exit $status)"; exit 1; }
echo "sanitizers: no reports"
