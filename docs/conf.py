"""Sphinx configuration of the documentation site (built by `nox -s docs`, warnings as errors)."""
from __future__ import annotations

import sys
import tomllib
from pathlib import Path

DOCS = Path(__file__).resolve().parent
sys.path.insert(0, str(DOCS / "_ext"))

import api_pages  # noqa: E402

# The real extension modules, imported before autodoc may look for them: autodoc can read a module
# from its stub file (.pyi) when it imports one itself, and the gallery's scripts need the real one.
import datashim  # noqa: E402,F401
import gapforge  # noqa: E402,F401
import gapkit  # noqa: E402,F401

project = "gapforge"
author = "The gapforge developers"
copyright = "the gapforge developers, MIT license"
with open(DOCS.parent / "pyproject.toml", "rb") as _f:
    release = tomllib.load(_f)["project"]["version"]  # the version the build gives the package
version = release

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "stubdocs",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "generated/*.md", "**/GALLERY_HEADER.rst"]
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

autodoc_default_options = {"members": True}
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_validation_checks: set[str] = set()

sphinx_gallery_conf = {
    "examples_dirs": str(DOCS.parent / "examples"),
    "gallery_dirs": "gallery",
    "filename_pattern": r".*\.py$",     # run every example, not only plot_*.py
    "ignore_pattern": r"__init__\.py",
    "reset_argv": "gallery.reset_argv",
    "image_scrapers": ("gallery.png_scraper",),
    "download_all_examples": False,
    "remove_config_comments": True,
    "abort_on_example_error": True,
    "only_warn_on_example_error": False,
    "show_memory": False,
    "write_computation_times": False,
    "plot_gallery": "True",
}

html_theme = "pydata_sphinx_theme"
html_title = f"gapforge {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
}
html_static_path: list[str] = []
html_show_sourcelink = False


def _checks_record(app):
    """The last record of bench/time_checks.py for the developers page, or a line saying there is
    none yet (a fresh clone before its first measured run)."""
    record = DOCS.parent / "bench" / "checks.md"
    text = record.read_text(encoding="utf-8") if record.exists() else (
        "No run is recorded in this checkout yet: `python3 bench/time_checks.py --record "
        "bench/checks.md` makes one.\n")
    (DOCS / "generated").mkdir(exist_ok=True)
    target = DOCS / "generated" / "checks.md"
    if not target.exists() or target.read_text(encoding="utf-8") != text:
        target.write_text(text, encoding="utf-8")


def setup(app):
    # The gapkit reference lists what gapkit exports, read at build time.
    app.connect("builder-inited", lambda app: api_pages.write_gapkit_page(DOCS / "api" / "gapkit.rst"))
    app.connect("builder-inited", _checks_record)
