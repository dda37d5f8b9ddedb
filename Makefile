# Developer entry points. Each target installs what it needs first.
.PHONY: test check check-cran demo figures site site-check bench sanitize valgrind fpflags slurm compare install document clean

test:
	bash tools/test.sh

# R CMD build, then R CMD check --as-cran on the tarball (offline: no remote
# incoming checks, no time server; no PDF manual, which needs LaTeX); fails on
# any WARNING, ERROR or NOTE. tidy is there for the check of the HTML manual. The
# library is stripped of its debugging symbols (as CRAN's checks do), which
# Debian's R compiles in and which are most of its size; its other symbols
# stay, by which the check sees the routines registered.
check:
	bash tools/setup.sh tidy
	rm -rf veltrim.Rcheck veltrim_*.tar.gz
	R CMD build .
	_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false _R_SHLIB_STRIP_=true \
	  R_STRIP_SHARED_LIB="strip --strip-debug" \
	  _R_CHECK_FORCE_SUGGESTS_=false R CMD check --as-cran --no-manual veltrim_*.tar.gz
	! grep -q "WARNING\|ERROR\|NOTE" veltrim.Rcheck/00check.log

# The same with --as-cran and the PDF manual (installs LaTeX, a large download).
check-cran:
	bash tools/setup.sh texlive-latex-base texlive-latex-recommended \
	  texlive-fonts-recommended texlive-fonts-extra texinfo tidy
	rm -rf veltrim.Rcheck veltrim_*.tar.gz
	R CMD build .
	_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false _R_SHLIB_STRIP_=true \
	  R_STRIP_SHARED_LIB="strip --strip-debug" \
	  R CMD check --as-cran veltrim_*.tar.gz
	! grep -q "WARNING\|ERROR\|NOTE" veltrim.Rcheck/00check.log

demo:
	bash tools/demo.sh

# The demonstration's pictures where the README shows them (for maintainers).
figures:
	bash tools/demo.sh man/figures

# The reference site, built offline into _site/ (open _site/index.html). A new
# exported function needs its name under its task in _pkgdown.yml's
# `reference:`, or the build stops with "Missing topics: ...".
site:
	bash tools/site.sh

# The built site opened in headless Chromium: fails on a page that does not
# load, a broken image or link inside the site, or an R error in an example;
# screenshots in site-check/.
site-check:
	bash tools/site-check.sh

bench:
	bash tools/bench.sh

sanitize:
	bash tools/sanitize.sh

valgrind:
	bash tools/valgrind.sh

# gcc and clang builds with -O3 -march=haswell -ffp-contract=fast: no FMA in
# the object code, and the suite passes; -ffast-math is refused.
fpflags:
	bash tools/fp-flags.sh

# A one-node Slurm cluster on loopback and a tiled search through it (root).
slurm:
	bash tools/slurm.sh

# 10,000 random cases of both searches against the pure-R reference.
compare:
	bash tools/with-package.sh Rscript tools/compare.R 10000

install:
	bash tools/setup.sh
	R CMD INSTALL .

# Against the installed package, so no compiler tool chain beyond R's is needed.
document:
	bash tools/with-package.sh Rscript -e 'roxygen2::roxygenise(load_code = "installed")'

clean:
	rm -rf veltrim.Rcheck veltrim_*.tar.gz src/*.o src/*.so _site site-check
