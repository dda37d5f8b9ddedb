# Developer entry points. Each target installs what it needs first.
.PHONY: test check demo bench install document clean

test:
	bash tools/test.sh

check:
	bash tools/setup.sh
	rm -rf veltrim.Rcheck veltrim_*.tar.gz
	R CMD build .
	_R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual veltrim_*.tar.gz
	! grep -q "WARNING\|ERROR" veltrim.Rcheck/00check.log

demo:
	bash tools/demo.sh

bench:
	bash tools/bench.sh

install:
	bash tools/setup.sh
	R CMD INSTALL .

document:
	Rscript -e 'roxygen2::roxygenise()'

clean:
	rm -rf veltrim.Rcheck veltrim_*.tar.gz src/*.o src/*.so
