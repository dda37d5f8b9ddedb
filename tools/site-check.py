#!/usr/bin/env python3
"""Opens the built reference site (_site/) in headless Chromium and fails
when a page of the reference index, an article, the home page or the news
does not load, when an image, stylesheet, script or link inside the site is
broken, or when a page shows an R error in its example output. Saves
screenshots of the home page, one reference page and the article into
site-check/ (or the folder given as the second argument).

Chromium is found from $VELTRIM_CHROMIUM, else on PATH (chromium,
chromium-browser, google-chrome). Standard library only.

Usage: python3 tools/site-check.py [SITE] [SHOTS]
"""
import concurrent.futures
import html.parser
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

SITE = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "_site").resolve()
SHOTS = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "site-check").resolve()
SHOT_PAGES = {"home.png": "index.html", "reference.png": "reference/plotLagField.html",
              "article.png": "articles/veltrim.html"}


def chromium():
    named = os.environ.get("VELTRIM_CHROMIUM")
    if named:
        return named
    for name in ("chromium", "chromium-browser", "google-chrome"):
        found = shutil.which(name)
        if found:
            return found
    sys.exit("site check: no chromium on PATH (set VELTRIM_CHROMIUM)")


def run_chromium(args, profile):
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile]
    # The sandbox cannot start as root; everywhere else it stays on.
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    return subprocess.run([chromium()] + flags + args, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=120)


class Page(html.parser.HTMLParser):
    """The references a page makes and the text of its <pre> blocks."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.refs = []      # (tag, attribute, value)
        self.pre = []       # text of each <pre> block
        self.errors = []    # example output pkgdown marked as an error
        self._depth = 0
        self._span_error = 0
        self.has_main = False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "main":
            self.has_main = True
        for attr in ("src", "href"):
            if a.get(attr) and tag in ("img", "a", "link", "script", "source", "iframe"):
                if tag == "link" and "stylesheet" not in (a.get("rel") or "") and \
                        "icon" not in (a.get("rel") or ""):
                    continue
                self.refs.append((tag, attr, a[attr]))
        if tag == "pre":
            self._depth += 1
            self.pre.append("")
        if tag == "span" and self._depth and "error" in (a.get("class") or "").split():
            self._span_error += 1

    def handle_endtag(self, tag):
        if tag == "pre" and self._depth:
            self._depth -= 1

    def handle_data(self, data):
        if self._depth:
            self.pre[-1] += data


def local_target(page, ref):
    """The file inside the site a reference points at, or None if it leaves the site."""
    parts = urllib.parse.urlsplit(ref)
    if parts.scheme in ("http", "https", "mailto", "data", "javascript") or parts.netloc:
        return None
    if parts.scheme == "file":
        return pathlib.Path(urllib.parse.unquote(parts.path))
    if not parts.path:
        return page  # a fragment of the page itself
    return (page.parent / urllib.parse.unquote(parts.path)).resolve()


def links_of(path):
    p = Page()
    p.feed(path.read_text(encoding="utf-8"))
    return [local_target(path, v) for t, a, v in p.refs if t == "a"]


def check_page(path, profile):
    problems = []
    rel = path.relative_to(SITE)
    done = run_chromium(["--dump-dom", path.as_uri()], profile)
    dom = done.stdout
    if done.returncode != 0 or "<body" not in dom:
        return [f"{rel}: did not load in chromium (exit {done.returncode})"]
    parsed = Page()
    parsed.feed(dom)
    if not parsed.has_main:
        problems.append(f"{rel}: loaded without its content (no <main>)")
    # The source as written, for what scripts may have moved in the DOM.
    source = Page()
    source.feed(path.read_text(encoding="utf-8"))
    styles = 0
    for tag, attr, value in set(parsed.refs + source.refs):
        target = local_target(path, value)
        if target is None:
            continue
        if tag == "link" and target.suffix == ".css":
            styles += 1
        if SITE not in target.parents and target != SITE:
            problems.append(f"{rel}: <{tag} {attr}=\"{value}\"> points outside the site")
        elif not target.exists():
            problems.append(f"{rel}: <{tag} {attr}=\"{value}\"> is broken (no {target.relative_to(SITE)})")
        elif tag == "img" and target.stat().st_size == 0:
            problems.append(f"{rel}: image {value} is empty")
    if styles == 0:
        problems.append(f"{rel}: no stylesheet inside the site (the page is unstyled offline)")
    for block in parsed.pre:
        for line in block.splitlines():
            if line.lstrip("#> ").startswith("Error"):
                problems.append(f"{rel}: an example shows an R error: {line.strip()[:200]}")
    if parsed._span_error:
        problems.append(f"{rel}: example output marked as an error")
    return problems


def main():
    if not (SITE / "index.html").exists():
        sys.exit(f"site check: no site at {SITE} (run `make site`)")
    pages = {SITE / "index.html", SITE / "reference" / "index.html",
             SITE / "articles" / "index.html", SITE / "news" / "index.html"}
    missing = []
    for index in (SITE / "reference" / "index.html", SITE / "articles" / "index.html"):
        for target in links_of(index):
            if target is None or SITE not in target.parents or target.suffix != ".html":
                continue
            if target.exists():
                pages.add(target)
            else:
                missing.append(f"{index.relative_to(SITE)} links to a page that is not there: "
                               f"{target.relative_to(SITE)}")
    for name, page in SHOT_PAGES.items():
        if not (SITE / page).exists():
            missing.append(f"no page {page} to take a screenshot of")
    problems = list(missing)
    with tempfile.TemporaryDirectory() as tmp:
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            jobs = {pool.submit(check_page, page, os.path.join(tmp, str(i))): page
                    for i, page in enumerate(sorted(pages))}
            for job in concurrent.futures.as_completed(jobs):
                problems += job.result()
        SHOTS.mkdir(parents=True, exist_ok=True)
        for name, page in SHOT_PAGES.items():
            if (SITE / page).exists():
                done = run_chromium(["--window-size=1280,1600", "--hide-scrollbars",
                                     "--screenshot=" + str(SHOTS / name), (SITE / page).as_uri()],
                                    os.path.join(tmp, "shots"))
                if done.returncode != 0 or not (SHOTS / name).exists():
                    problems.append(f"{page}: no screenshot")
    for p in sorted(problems):
        print("site check:", p)
    print(f"site check: {len(pages)} pages opened in chromium, {len(problems)} problems; "
          f"screenshots in {SHOTS}")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
