"""The reference page of gapkit, written at build time from what gapkit exports.

Every public name of `gapkit.__all__` (and `Amputer`, which is an attribute but not star-imported,
since it needs scikit-learn) gets its entry, classes with their public methods, so that a new
generator or function appears in the reference as soon as gapkit exports it.
"""
from __future__ import annotations

import inspect
from pathlib import Path

HEADER = """\
.. This page is written by docs/_ext/api_pages.py at every build; edit gapkit's docstrings instead.

gapkit
======

.. automodule:: gapkit
   :no-members:

"""


def public_names() -> list[str]:
    import gapkit

    names = list(gapkit.__all__)
    if "Amputer" not in names:
        names.append("Amputer")
    return names


def write_gapkit_page(path: Path) -> None:
    import gapkit

    parts = [HEADER]
    for name in public_names():
        obj = getattr(gapkit, name)
        title = f"``{name}``"
        parts.append(f"{title}\n{'-' * len(title)}\n\n")
        if inspect.isclass(obj):
            parts.append(f".. autoclass:: gapkit.{name}\n   :members:\n   :special-members: __call__\n\n")
        else:
            parts.append(f".. autofunction:: gapkit.{name}\n\n")
    text = "".join(parts)
    if not path.exists() or path.read_text(encoding="utf-8") != text:
        path.write_text(text, encoding="utf-8")
