"""The reference pages of gapforge and datashim take their text from the type stubs.

The two native modules keep empty docstrings (their surface is fixed); the text a user reads lives
in python/gapforge.pyi and python/datashim.pyi, which editors show on hover. This extension reads
those stubs with `ast` and hands autodoc the docstring of each class, method and module it
documents, where the object itself has none. An overloaded method takes the first overload that
carries a docstring.
"""
from __future__ import annotations

import ast
from pathlib import Path

STUBS = Path(__file__).resolve().parents[2] / "python"


def stub_docstrings(module: str) -> dict[str, str]:
    """{qualified name: docstring} of a stub file: the module, its classes and their methods."""
    tree = ast.parse((STUBS / f"{module}.pyi").read_text(encoding="utf-8"))
    found = {module: ast.get_docstring(tree) or ""}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            name = f"{module}.{node.name}"
            found[name] = ast.get_docstring(node) or ""
            for member in node.body:
                if isinstance(member, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    text = ast.get_docstring(member)
                    if text:
                        found.setdefault(f"{name}.{member.name}", text)
    return found


def keep_own_sections(lines: list[str]) -> None:
    """A section of a docstring with a heading of its own ("Where outages go", underlined) is shown
    under that heading: numpydoc knows only its standard sections and would drop the others, so
    their headings become rubrics before it reads the docstring."""
    from numpydoc.docscrape import NumpyDocString

    known = {name.lower() for name in NumpyDocString.sections}
    for i in range(len(lines) - 1):
        title, rule = lines[i].strip(), lines[i + 1].strip()
        if title and rule and set(rule) == {"-"} and len(rule) >= len(title) and title.lower() not in known:
            indent = lines[i][: len(lines[i]) - len(lines[i].lstrip())]
            lines[i], lines[i + 1] = f"{indent}.. rubric:: {title}", ""


def setup(app):
    texts: dict[str, str] = {}
    for module in ("gapforge", "datashim"):
        texts.update(stub_docstrings(module))

    def fill(app, what, name, obj, options, lines):
        if not "".join(lines).strip() and texts.get(name):
            lines[:] = texts[name].splitlines() + [""]  # numpydoc appends a comment after it
        keep_own_sections(lines)

    # Before numpydoc (priority 500) reads the docstring's sections.
    app.connect("autodoc-process-docstring", fill, priority=100)
    return {"parallel_read_safe": True}
