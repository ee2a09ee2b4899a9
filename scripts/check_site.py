"""Checks the built documentation site as a reader's browser sees it.

    python scripts/check_site.py build/docs/html

Every page of the site is read for its links: a link within the site must lead to a page that
exists, and an anchor to an element of that page. Then headless Chromium (Debian's chromium and
chromium-driver, driven by selenium) opens the home page, the reference page of gapkit.MCAR and a
gallery page over a local HTTP server: each must show text (not a blank page), and every image on
it must have loaded. Exits with 1 and a list of what failed.
"""
from __future__ import annotations

import functools
import http.server
import shutil
import sys
import threading
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote, urldefrag, urljoin, urlparse

PAGES_IN_BROWSER = ("index.html", "api/gapkit.html#gapkit.MCAR", "gallery/index.html",
                    "gallery/mask_pictures.html", "guide/mechanisms.html")


class _Page(HTMLParser):
    """The ids an HTML page defines and the links and images it holds."""

    def __init__(self):
        super().__init__()
        self.ids: set[str] = set()
        self.links: list[str] = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if attrs.get("id"):
            self.ids.add(attrs["id"])
        if tag == "a" and attrs.get("name"):
            self.ids.add(attrs["name"])
        if tag == "a" and attrs.get("href"):
            self.links.append(attrs["href"])
        if tag in ("img", "script") and attrs.get("src"):
            self.links.append(attrs["src"])
        if tag == "link" and attrs.get("href") and attrs.get("rel") != ["canonical"]:
            self.links.append(attrs["href"])


@functools.cache
def parse(path: Path) -> _Page:
    page = _Page()
    page.feed(path.read_text(encoding="utf-8", errors="replace"))
    return page


def pages(site: Path) -> list[Path]:
    """The site's pages: its HTML files, without the theme's templates and copied sources."""
    return [p for p in sorted(site.rglob("*.html"))
            if p.relative_to(site).parts[0] not in ("_static", "_sources")]


def broken_links(site: Path) -> list[str]:
    """Links within the site that lead nowhere: a missing file, or an anchor the page lacks."""
    problems = []
    for path in pages(site):
        base = "file://" + str(path)
        for link in parse(path).links:
            if urlparse(link).scheme not in ("", "file") or link.startswith("//"):
                continue  # outside the site
            url, fragment = urldefrag(urljoin(base, link))
            target = Path(unquote(urlparse(url).path))
            if target.is_dir():
                target = target / "index.html"
            where = f"{path.relative_to(site)}: {link}"
            if not target.exists():
                problems.append(f"{where}: no such file")
            elif fragment and target.suffix == ".html" and unquote(fragment) not in parse(target).ids:
                problems.append(f"{where}: no anchor #{fragment}")
    return problems


def _serve(site: Path) -> tuple[http.server.ThreadingHTTPServer, str]:
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=str(site))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}/"


def _browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    binary = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    if binary is None or not Path(driver).exists():
        raise SystemExit("check_site: headless Chromium is needed (Debian: apt-get install chromium "
                         "chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1280,900"):
        options.add_argument(flag)
    return webdriver.Chrome(service=Service(executable_path=driver), options=options)


# What the page looks like once loaded: its visible text and each image's load state.
_LOOK = """
const images = Array.from(document.images).map(img => ({
  src: img.currentSrc || img.src, complete: img.complete, width: img.naturalWidth}));
return {text: document.body ? document.body.innerText.trim().length : 0, images: images,
        title: document.title};
"""


def browser_problems(site: Path) -> list[str]:
    server, root = _serve(site)
    problems = []
    browser = _browser()
    try:
        browser.set_page_load_timeout(60)
        for page in PAGES_IN_BROWSER:
            browser.get(root + page)
            look = browser.execute_script(_LOOK)
            if look["text"] < 200:
                problems.append(f"{page}: blank page ({look['text']} characters of text)")
            for image in look["images"]:
                if not image["complete"] or image["width"] == 0:
                    problems.append(f"{page}: image did not load: {image['src']}")
            print(f"check_site: {page}: {look['text']} characters, {len(look['images'])} images, "
                  f"title {look['title']!r}")
    finally:
        browser.quit()
        server.shutdown()
    return problems


def main(argv: list[str]) -> int:
    site = Path(argv[1] if len(argv) > 1 else "build/docs/html").resolve()
    if not (site / "index.html").exists():
        print(f"check_site: no site at {site}", file=sys.stderr)
        return 1
    problems = broken_links(site)
    print(f"check_site: {len(pages(site))} pages read, {len(problems)} broken links")
    problems += browser_problems(site)
    for problem in problems:
        print(f"check_site: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
