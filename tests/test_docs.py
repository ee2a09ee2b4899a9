"""The README tells the truth: its Python examples run and print what it says they print, the
pictures it shows exist, and the example scripts run (where their extra packages are installed)."""
import contextlib
import io
import re
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```", re.S | re.M)


def fenced_blocks():
    """(language, code, whether the block follows the previous one with only blank lines between)."""
    text = README.read_text(encoding="utf-8")
    blocks, end = [], None
    for m in FENCE.finditer(text):
        blocks.append((m.group(1), m.group(2), end is not None and not text[end:m.start()].strip()))
        end = m.end()
    return blocks


def python_examples():
    """Each Python block with the output it promises: the text block right below it, or else the
    comments on its print lines ("print(x)   # 0.2"), one printed line each."""
    blocks = fenced_blocks()
    examples = []
    for i, (language, code, _) in enumerate(blocks):
        if language != "python":
            continue
        if i + 1 < len(blocks) and blocks[i + 1][0] == "text" and blocks[i + 1][2]:
            expected = blocks[i + 1][1].rstrip("\n").splitlines()
        else:
            expected = [line.rsplit("  # ", 1)[1].strip() for line in code.splitlines()
                        if line.lstrip().startswith("print(") and "  # " in line]
        examples.append(pytest.param(code, expected, id=f"block{len(examples)}"))
    return examples


@pytest.mark.parametrize("code, expected", python_examples())
def test_readme_example_prints_what_it_promises(code, expected):
    pytest.importorskip("pandas")
    out = io.StringIO()
    with contextlib.redirect_stdout(out), warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)  # the examples are meant to run without one
        exec(compile(code, str(README), "exec"), {"__name__": "readme_example"})
    printed = [line.rstrip() for line in out.getvalue().splitlines()]
    assert printed == [line.rstrip() for line in expected]


@pytest.mark.parametrize("command", [
    "pip install . pandas && python examples/demo.py",
    "bash scripts/run_tests.sh",
])
def test_readme_keeps_the_two_commands(command):
    assert any(language == "bash" and code.strip() == command for language, code, _ in fenced_blocks())


def test_readme_links_point_at_files():
    text = README.read_text(encoding="utf-8")
    targets = re.findall(r"\]\(((?!https?:|#)[^)\s]+)\)", text)
    assert targets
    # bench/README.md is kept by the benchmark scripts and may come later than this file.
    missing = [t for t in targets if t != "bench/README.md" and not (ROOT / t).exists()]
    assert missing == []


def test_readme_names_scripts_and_release_checks_that_exist():
    text = README.read_text(encoding="utf-8")
    scripts = set(re.findall(r"scripts/[\w.-]+\.sh", text))
    assert scripts and [s for s in scripts if not (ROOT / s).exists()] == []
    # Every nox session, as noxfile.py defines it, has its row in the table of release checks.
    noxfile = (ROOT / "noxfile.py").read_text(encoding="utf-8")
    sessions = re.findall(r"@nox\.session\([^)]*\)\ndef (\w+)", noxfile)
    sessions += [f"python{v}" for v in re.findall(r'^newer_python_session\("([\d.]+)"\)', noxfile, re.M)]
    assert len(sessions) > 5
    section = re.split(r"^#+ ", text.split("### Release checks", 1)[1], flags=re.M)[0]
    rows = re.findall(r"^\| (`[^|]+`) \|", section, re.M)
    listed = set(re.findall(r"`([\w.]+)`", " ".join(rows)))
    assert set(sessions) == listed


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
