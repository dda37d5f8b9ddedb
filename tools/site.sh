#!/usr/bin/env bash
# Builds the reference site into _site/ (not committed) with pkgdown, offline:
# the package is installed into a private library, every help page's
# example and every article is run, and pkgdown does not ask CRAN about the
# package. `bash tools/site-check.sh` then opens it in a browser.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
rm -rf _site
bash tools/with-package.sh Rscript -e '
  options(pkgdown.internet = FALSE)
  pkgdown::build_site(preview = FALSE, install = FALSE, new_process = FALSE)
'
# Debian's template loads MathJax from a file of the building machine, which
# a published site does not have (and no page has maths): the tag goes.
find _site -name '*.html' -exec sed -i 's|<script src="file:///usr/share/javascript/[^"]*"[^>]*></script>||g' {} +
# The README links to the articles' sources and to NEWS.md, as a repository
# shows them; on the home page they lead to the built pages.
sed -i -e 's|href="vignettes/articles/\([A-Za-z0-9_-]*\)\.Rmd"|href="articles/\1.html"|g' \
  -e 's|href="vignettes/\([A-Za-z0-9_-]*\)\.Rmd"|href="articles/\1.html"|g' \
  -e 's|href="NEWS.html"|href="news/index.html"|g' _site/index.html
