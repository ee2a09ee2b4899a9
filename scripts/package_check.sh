#!/usr/bin/env bash
# Checks the package as a user receives it: builds the sdist, checks that it holds what a build and
# the tests need, builds a wheel from that sdist (not from the work tree), checks the wheel's files
# and metadata, installs it into a fresh virtual environment and runs the pytest suite of the
# unpacked sdist (GAPFORGE_PYTEST_ARGS is passed on to pytest). Virtual environments are made
# afresh under GAPFORGE_VENV_DIR (default build/venvs); everything else goes to a temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
python=${PYTHON:-python3}
venv_root=${GAPFORGE_VENV_DIR:-$root/build/venvs}
pip_quiet=(-q --disable-pip-version-check)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tools="$venv_root/package-tools"
rm -rf "$tools"
"$python" -m venv "$tools"
"$tools/bin/python" -m pip install "${pip_quiet[@]}" build

echo "== sdist"
"$tools/bin/python" -m build --sdist --outdir "$work/dist" "$root" >"$work/build.log" 2>&1 || {
  cat "$work/build.log"
  exit 1
}
sdist=$(ls "$work"/dist/gapforge-*.tar.gz)
echo "$(basename "$sdist")"

echo "== wheel from the sdist"
"$tools/bin/python" -m pip wheel "${pip_quiet[@]}" --no-deps -w "$work/wheel" "$sdist"
wheel=$(ls "$work"/wheel/gapforge-*.whl)
echo "$(basename "$wheel")"

"$tools/bin/python" - "$sdist" "$wheel" <<'EOF'
import sys
import tarfile
import zipfile
from email.parser import Parser

sdist, wheel = sys.argv[1], sys.argv[2]

with tarfile.open(sdist) as tar:
    names = {name.split("/", 1)[1] for name in tar.getnames() if "/" in name}
needed = ["pyproject.toml", "CMakeLists.txt", "README.md", "LICENSE", "python/datashim.py",
          "python/gapforge.pyi", "python/datashim.pyi", "src/modules/gapforge_module.cpp",
          "src/modules/datashim_module.cpp", "tests/conftest.py", "examples/demo.py",
          "docs/mask_table.png"]
missing = [n for n in needed if n not in names]
assert not missing, f"sdist lacks {missing}"
assert {n for n in names if n.startswith(("build/", ".benchmarks/", ".pytest_cache/"))} == set()
print(f"sdist: {len(names)} files, none of the required ones missing")

with zipfile.ZipFile(wheel) as whl:
    names = set(whl.namelist())
    info = next(n for n in names if n.endswith(".dist-info/METADATA"))
    metadata = Parser().parsestr(whl.read(info).decode())
expected_files = ["datashim.py", "gapforge.pyi", "datashim.pyi", "gapforge-stubs/__init__.pyi",
                  "datashim-stubs/__init__.pyi"]
missing = [n for n in expected_files if n not in names]
assert not missing, f"wheel lacks {missing}"
assert any(n.startswith("gapforge.") and n.endswith(".so") for n in names), "no extension module"
assert any(n.endswith(".dist-info/licenses/LICENSE") for n in names), "no license file"

for field in ["Name", "Version", "Summary", "License-Expression", "Requires-Python", "Author"]:
    assert metadata[field], f"metadata lacks {field}"
assert metadata["Description-Content-Type"] == "text/markdown"
assert metadata.get_payload().lstrip().startswith("# gapforge"), "long description is not the README"
requires = metadata.get_all("Requires-Dist")
assert any(r.startswith("numpy") for r in requires), requires
assert any(r.startswith("pandas") and 'extra == "pandas"' in r for r in requires), requires
classifiers = metadata.get_all("Classifier")
assert any(c.startswith("Programming Language :: Python :: 3.") for c in classifiers), classifiers
print(f"wheel: {len(names)} files; metadata: {metadata['Name']} {metadata['Version']}, "
      f"license {metadata['License-Expression']}, Python {metadata['Requires-Python']}, "
      f"{len(classifiers)} classifiers")
EOF

echo "== tests against the installed wheel"
venv="$venv_root/package"
rm -rf "$venv"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install "${pip_quiet[@]}" "$wheel[test]"
mkdir "$work/src"
tar -xzf "$sdist" -C "$work/src"
# From the sdist's tests directory, so that the installed wheel is what gets imported.
cd "$work"/src/gapforge-*/tests
# shellcheck disable=SC2086 # GAPFORGE_PYTEST_ARGS holds separate words
"$venv/bin/python" -m pytest -q -p no:cacheprovider ${GAPFORGE_PYTEST_ARGS:-}
