"""The documentation tells the truth: the Python examples of README.md and of the site's pages
(docs/) run and print what they say they print, the demonstration prints what README shows, the
versions and sizes they state are the build's, the example scripts run (where their extra packages
are installed), and the site's link check finds broken links."""
import contextlib
import importlib.util
import io
import re
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
DOCS = ROOT / "docs"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```", re.S | re.M)


def pages():
    """README and the site's hand-written pages (the generated ones are left out)."""
    written = [p for p in sorted(DOCS.rglob("*.md")) if "generated" not in p.parts]
    return [README, *written]


def fenced_blocks(path):
    """(language, code, whether the block follows the previous one with only blank lines between)."""
    text = path.read_text(encoding="utf-8")
    blocks, end = [], None
    for m in FENCE.finditer(text):
        blocks.append((m.group(1), m.group(2), end is not None and not text[end:m.start()].strip()))
        end = m.end()
    return blocks


def python_examples():
    """Each Python block with the output it promises: the text block right below it, or else the
    comments on its print lines ("print(x)   # 0.2"), one printed line each."""
    examples = []
    for path in pages():
        blocks = fenced_blocks(path)
        name = path.relative_to(ROOT).as_posix()
        for i, (language, code, _) in enumerate(blocks):
            if language != "python":
                continue
            if i + 1 < len(blocks) and blocks[i + 1][0] == "text" and blocks[i + 1][2]:
                expected = blocks[i + 1][1].rstrip("\n").splitlines()
            else:
                expected = [line.rsplit("  # ", 1)[1].strip() for line in code.splitlines()
                            if line.lstrip().startswith("print(") and "  # " in line]
            examples.append(pytest.param(path, code, expected, id=f"{name}:block{i}"))
    return examples


@pytest.mark.parametrize("path, code, expected", python_examples())
def test_example_prints_what_it_promises(path, code, expected):
    pytest.importorskip("pandas")
    out = io.StringIO()
    with contextlib.redirect_stdout(out), warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)  # the examples are meant to run without one
        exec(compile(code, str(path), "exec"), {"__name__": "docs_example"})
    printed = [line.rstrip() for line in out.getvalue().splitlines()]
    assert printed == [line.rstrip() for line in expected]


DEMO = "python3 -m venv .venv && .venv/bin/pip install . pandas && .venv/bin/python examples/demo.py"


@pytest.mark.parametrize("command", [DEMO, "bash scripts/run_tests.sh"])
def test_readme_keeps_the_two_commands(command):
    assert any(language == "bash" and code.strip() == command for language, code, _ in fenced_blocks(README))


def test_readme_shows_what_the_demonstration_prints():
    pytest.importorskip("pandas")
    blocks = fenced_blocks(README)
    [at] = [i for i, (language, code, _) in enumerate(blocks) if code.strip() == DEMO]
    shown = next(code for language, code, _ in blocks[at + 1:] if language == "text")
    printed = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py")], capture_output=True,
                             text=True, timeout=300, check=True).stdout
    assert [line.rstrip() for line in printed.splitlines()] == [line.rstrip() for line in shown.splitlines()]


def test_readme_links_point_at_files():
    text = README.read_text(encoding="utf-8")
    targets = re.findall(r"\]\(((?!https?:|#)[^)\s]+)\)", text)
    assert targets
    assert [t for t in targets if not (ROOT / t.split("#")[0]).exists()] == []


def test_release_checks_table_lists_every_session():
    text = (ROOT / "docs" / "developers.md").read_text(encoding="utf-8")
    scripts = set(re.findall(r"scripts/[\w.-]+\.(?:sh|py)", text))
    assert scripts and [s for s in scripts if not (ROOT / s).exists()] == []
    # Every nox session, as noxfile.py defines it, has its row in the table of release checks.
    noxfile = (ROOT / "noxfile.py").read_text(encoding="utf-8")
    sessions = re.findall(r"@nox\.session\([^)]*\)\ndef (\w+)", noxfile)
    sessions += [f"python{v}" for v in re.findall(r'^newer_python_session\("([\d.]+)"\)', noxfile, re.M)]
    assert len(sessions) > 5
    section = re.split(r"^#+ ", text.split("## Release checks", 1)[1], flags=re.M)[0]
    rows = re.findall(r"^\| (`[^|]+`) \|", section, re.M)
    listed = set(re.findall(r"`([\w.]+)`", " ".join(rows)))
    assert set(sessions) == listed


def stated(pattern):
    """Every match of `pattern` in README and the site's pages, with the page it is on."""
    return [(path.relative_to(ROOT).as_posix(), m) for path in pages()
            for m in re.finditer(pattern, path.read_text(encoding="utf-8"))]


def built_version():
    """The version the build gives the distribution (pyproject.toml's)."""
    import tomllib

    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]["version"]


def test_stated_versions_and_tags_are_the_builds():
    version = built_version()
    wrong = [(page, m.group(0)) for page, m in stated(r"gapforge-(\d+\.\d+\.\d+)\b") if m.group(1) != version]
    assert wrong == []
    noxfile = (ROOT / "noxfile.py").read_text(encoding="utf-8")
    tag = re.search(r'^MANYLINUX = "(manylinux_\w+)"', noxfile, re.M).group(1)
    # A wheel file named in the docs carries the tag the wheel session enforces.
    wheels = stated(r"gapforge-[\d.]+-cp\d+-cp\d+-(manylinux_[0-9_]+)_x86_64\.whl")
    assert [(page, m.group(0)) for page, m in wheels if m.group(1) != tag] == []


def test_docs_state_no_package_size():
    """The size of a wheel or of the extension depends on the compiler and the code of the day: the
    wheel session prints it for each wheel it builds, and the docs send readers there instead of
    stating a figure that drifts."""
    sizes = stated(r"(?:wheel|extension)[^.\n]{0,40}?\b\d[\d,.]* ?(?:KB|MB|KiB|MiB)\b")
    assert [(page, m.group(0)) for page, m in sizes] == []


def load_check_site():
    spec = importlib.util.spec_from_file_location("check_site", ROOT / "scripts" / "check_site.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_site_check_finds_broken_links(tmp_path):
    check_site = load_check_site()
    (tmp_path / "api").mkdir()
    (tmp_path / "index.html").write_text(
        '<a href="api/page.html#there">ok</a> <a href="api/page.html#nowhere">anchor</a> '
        '<a href="missing.html">file</a> <img src="_images/gone.png"> <a href="https://example.org/">out</a>')
    (tmp_path / "api" / "page.html").write_text('<h1 id="there">x</h1><a href="../index.html">back</a>')
    problems = check_site.broken_links(tmp_path)
    assert sorted(problems) == [
        "index.html: _images/gone.png: no such file",
        "index.html: api/page.html#nowhere: no anchor #nowhere",
        "index.html: missing.html: no such file",
    ]


def test_example_scripts_have_a_gallery_title():
    """The site's gallery runs every script of examples/ and titles its page with the underlined
    first line of the script's docstring."""
    for script in sorted((ROOT / "examples").glob("*.py")):
        lines = script.read_text(encoding="utf-8").splitlines()
        assert lines[0].startswith('"""') and set(lines[1]) == {"="} and len(lines[1]) == len(lines[0]) - 3, \
            script.name


def run_example(name, *args, cwd):
    return subprocess.run([sys.executable, str(ROOT / "examples" / name), *args], cwd=cwd,
                          capture_output=True, text=True, timeout=600, check=True).stdout


def test_mask_pictures_draw_every_mode(tmp_path):
    pytest.importorskip("matplotlib")
    out = run_example("mask_pictures.py", "--out", str(tmp_path), cwd=tmp_path)
    drawn = sorted(p.name for p in tmp_path.glob("*.png"))
    assert drawn == sorted(p.name for p in (ROOT / "docs").glob("mask_*.png"))
    assert "192 cells missing" in out


def test_imputation_benchmark_prints_a_row_per_mechanism(tmp_path):
    pytest.importorskip("sklearn")
    pytest.importorskip("matplotlib")
    pytest.importorskip("joblib")
    out = run_example("imputation_benchmark.py", "--repeats", "1", "--rates", "0.2", "--plot", "chart.png",
                      cwd=tmp_path)
    for mechanism in ["MCAR", "MAR GM", "MAR MAX", "MAR MIN", "MNAR GM", "MNAR MAX", "MNAR MIN",
                      "MNAR BLOCK", "MNAR BLOB"]:
        assert re.search(rf"^{mechanism}\s+0\.200\s+\d\.\d{{3}}\s", out, re.M), mechanism
    assert (tmp_path / "chart.png").stat().st_size > 0


def test_gapkit_mask_picture_draws_the_readme_picture(tmp_path):
    pytest.importorskip("matplotlib")
    pytest.importorskip("pandas")
    out = run_example("gapkit_mask_picture.py", "--out", str(tmp_path), cwd=tmp_path)
    assert [p.name for p in tmp_path.glob("*.png")] == ["gapkit_mask.png"]
    assert (ROOT / "docs" / "gapkit_mask.png").exists()
    assert "Report(MCAR: 96 of 360 present cells blanked)" in out


def test_gapkit_mechanism_pictures_draw_each_generator_there_is(tmp_path):
    pytest.importorskip("matplotlib")
    pytest.importorskip("pandas")
    out = run_example("gapkit_mechanism_pictures.py", "--out", str(tmp_path), cwd=tmp_path)
    drawn = sorted(p.name for p in tmp_path.glob("*.png"))
    assert "gapkit_mcar.png" in drawn
    assert len(drawn) == out.count("cells missing")
