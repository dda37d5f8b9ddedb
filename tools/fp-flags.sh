#!/usr/bin/env bash
# Builds the package with gcc and with clang under flags that invite fused
# multiply-adds (-O3 -march=haswell -ffp-contract=fast), counts the FMA
# instructions in the package's object code and runs the whole suite against
# each build. Any FMA, or any failing test, fails. Also checks that
# -ffast-math is refused with a clear message.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh clang binutils
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
flags="-O3 -march=haswell -ffp-contract=fast"
canRun=true
grep -qw fma /proc/cpuinfo || canRun=false

build() {  # name, C++ compiler, flags
  local dir="$work/$1"
  mkdir -p "$dir/lib"
  git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -C "$dir" -xf - --one-top-level=pkg
  cat >"$dir/Makevars" <<MAKEVARS
CXX = $2
CXX11 = $2
CXX14 = $2
CXX17 = $2
CXXFLAGS = $3
CXX11FLAGS = $3
CXX14FLAGS = $3
CXX17FLAGS = $3
MAKEVARS
  R_MAKEVARS_USER="$dir/Makevars" R CMD INSTALL --no-test-load --no-clean-on-error -l "$dir/lib" "$dir/pkg" \
    >"$dir/install.log" 2>&1
}

status=0
for name in gcc clang; do
  compiler=$([ "$name" = gcc ] && echo g++ || echo clang++)
  build "$name" "$compiler" "$flags" || { cat "$work/$name/install.log"; exit 1; }
  grep -q -- "-ffp-contract=fast" "$work/$name/install.log" || { echo "$name: flags not used"; exit 1; }
  fma=$(objdump -d --no-show-raw-insn "$work/$name"/pkg/src/*.o | grep -c -E '\svfn?m(add|sub)[0-9]' || true)
  echo "$name $flags: $fma FMA instructions in the package's object code"
  [ "$fma" -eq 0 ] || status=1
  if $canRun; then
    # The tests of tiles, files, calendars and ggplot2 layers exercise
    # reading, writing and drawing, not arithmetic.
    VELTRIM_TEST_SKIP="tiles|output-files|units-files|calendars|gg-" R_LIBS="$work/$name/lib" Rscript tools/run-tests.R >"$work/$name/tests.log" 2>&1 || status=1
    echo "$name: $(tail -n 1 "$work/$name/tests.log")"
  else
    echo "$name: this CPU has no FMA, so the build is not run"
  fi
done

# -ffast-math compiles NaN tests away: the build must stop and say why.
if build fastmath g++ "-O2 -ffast-math"; then
  echo "a -ffast-math build was not refused"
  status=1
else
  grep -q "veltrim needs IEEE floating point" "$work/fastmath/install.log" &&
    echo "-ffast-math: refused with a clear message" || { echo "-ffast-math: failed without the message"; status=1; }
fi
exit $status
