"""How the gallery runs the example scripts and keeps their pictures.

Each script in examples/ writes its pictures where its command line says (`--out DIR`, or
`--plot FILE` for a single chart). The gallery runs it with that option pointing into the build
(`reset_argv`), and the scraper takes every PNG the script wrote: into the gallery page, and under
its own file name into docs/generated/, where the guide pages show them. So every picture of the
site comes from a run of the build, never from a file made by hand.
"""
from __future__ import annotations

import shutil
from pathlib import Path

DOCS = Path(__file__).resolve().parents[1]
GENERATED = DOCS / "generated"   # the pictures the guide pages show (not committed)
RUNS = DOCS.parent / "build" / "docs" / "runs"  # where each script writes during the build


def _out_dir(script: str) -> Path:
    return RUNS / Path(script).stem


def reset_argv(gallery_conf, script_vars):
    """The command line of an example: its output option pointed into the build."""
    source = Path(script_vars["src_file"])
    text = source.read_text(encoding="utf-8")
    out = _out_dir(source.name)
    out.mkdir(parents=True, exist_ok=True)
    if '"--out"' in text:
        return ["--out", str(out)]
    if '"--plot"' in text:
        return ["--plot", str(out / f"{source.stem}.png")]
    return []


def png_scraper(block, block_vars, gallery_conf):
    """The PNG files the script wrote, in name order, as the gallery's images of this block."""
    from sphinx_gallery.scrapers import figure_rst

    out = _out_dir(Path(block_vars["src_file"]).name)
    pictures = sorted(out.glob("*.png")) if out.is_dir() else []
    GENERATED.mkdir(exist_ok=True)
    shown = []
    for picture, target in zip(pictures, block_vars["image_path_iterator"]):
        shutil.copyfile(picture, target)
        shutil.copyfile(picture, GENERATED / picture.name)
        shown.append(target)
    for picture in pictures:  # taken once: a later block of the same script adds only its own
        picture.unlink()
    return figure_rst(shown, gallery_conf["src_dir"])
