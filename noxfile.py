"""Release checks, each in a virtual environment of its own under build/nox (`nox -l` lists them).

    nox                  every session
    nox -s oldest        one session; arguments after "--" go to pytest (or to the fuzzer)

The everyday test command is scripts/run_tests.sh; these sessions check what it does not: other
NumPy, pandas and Python versions, the package as built from its sdist, fuzzing of the state reader
and the sanitizer build. .ci/run runs both. Sessions that test the package install it from a wheel
built here; the sessions of one nox run on one Python share that wheel.
"""
import glob
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import zipfile
from email.parser import Parser
from pathlib import Path

import nox

ROOT = Path(__file__).resolve().parent
nox.options.envdir = str(ROOT / "build" / "nox")
nox.options.default_venv_backend = "venv"
nox.options.download_python = "never"  # an interpreter that is not here is a skipped session
nox.options.error_on_missing_interpreters = False
nox.options.reuse_venv = "no"

PYPROJECT = nox.project.load_toml(str(ROOT / "pyproject.toml"))
PYTHON = "3.11"  # the oldest that requires-python admits
PYTEST = ["-m", "pytest", "-q", "-p", "no:cacheprovider"]


# The extras whose floors the "oldest" session pins: pandas, and gapkit's optional libraries.
FLOOR_EXTRAS = ("pandas", "polars", "pyarrow", "sklearn", "plot")


def floors():
    """The oldest supported NumPy, pandas and gapkit's optional libraries (narwhals, polars,
    pyarrow, scikit-learn, matplotlib), pinned: pyproject.toml's ">=" floors as "==" pins."""
    project = PYPROJECT["project"]
    requirements = list(project["dependencies"])
    for extra in FLOOR_EXTRAS:
        requirements += project["optional-dependencies"][extra]
    pins = {}
    for requirement in requirements:
        name, floor = re.fullmatch(r"\s*([A-Za-z0-9_.-]+)\s*>=\s*([0-9.]+)\s*", requirement).groups()
        pins[name] = f"{name}=={floor}"
    return list(pins.values())


_wheels = {}


def wheel(session):
    """A wheel of the work tree for the session's Python, built once per nox run."""
    version = session.run("python", "-c", "import sys; print(sys.version_info[:2])", silent=True).strip()
    if version not in _wheels:
        out = tempfile.mkdtemp(prefix="wheel-", dir=session.create_tmp())
        session.run("python", "-m", "pip", "wheel", "-q", "--no-deps", "-w", out, str(ROOT))
        _wheels[version] = glob.glob(os.path.join(out, "gapforge-*.whl"))[0]
    return _wheels[version]


def run_suite(session, tests=ROOT / "tests"):
    # From the tests directory, so that the installed package is what gets imported.
    with session.chdir(tests):
        session.run("python", *PYTEST, *session.posargs)


@nox.session(python=PYTHON)
def oldest(session):
    """The pytest suite against the oldest supported NumPy, pandas and optional libraries."""
    session.install(f"{wheel(session)}[test]", *floors())
    session.run("python", "-c", "from importlib.metadata import version; print(*(f'{n} {version(n)}' for n in "
                "('numpy', 'pandas', 'narwhals', 'polars', 'pyarrow', 'scikit-learn', 'matplotlib')))")
    run_suite(session)


@nox.session(python=PYTHON)
def newest(session):
    """The pytest suite and the example scripts against the newest releases of everything."""
    session.install("--upgrade", f"{wheel(session)}[test,examples]", "numpy", "pandas")
    session.run("python", "-c", "import numpy, pandas; print('numpy', numpy.__version__, 'pandas', pandas.__version__)")
    # With scikit-learn and matplotlib present, tests/test_docs.py runs the example scripts too.
    run_suite(session)
    with session.chdir(session.create_tmp()):
        session.run("python", str(ROOT / "examples" / "demo.py"))


def find_interpreter(version):
    """pythonX.Y on PATH if it runs (a pyenv shim may be there without its version), else one that
    pyenv keeps; None where there is none."""
    candidates = [shutil.which(f"python{version}")]
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates += sorted(glob.glob(os.path.join(pyenv_root, "versions", f"{version}.*", "bin", f"python{version}")))
    for candidate in filter(None, candidates):
        try:
            done = subprocess.run([candidate, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                  capture_output=True, text=True, timeout=30)
        except OSError:
            continue
        if done.returncode == 0 and done.stdout.strip() == version:
            return candidate
    return None


def newer_python_session(version):
    interpreter = find_interpreter(version)

    def session_function(session):
        if interpreter is None:
            session.skip(f"python{version} not found (neither on PATH nor under pyenv): "
                         f"install Python {version} to run this check")
        session.install(f"{wheel(session)}[test]")
        run_suite(session)

    session_function.__doc__ = f"The pytest suite on Python {version} (skipped where it is not installed)."
    # Without an interpreter the session runs on nox's own Python, only to say that it skips.
    nox.session(name=f"python{version}", python=interpreter or False)(session_function)


newer_python_session("3.12")
newer_python_session("3.13")


@nox.session(python=PYTHON)
def sdist(session):
    """sdist -> wheel -> tests: the package as a user receives it.

    The wheel is built from the sdist (not from the work tree); both are checked for their files and
    metadata, and the installed wheel is tested with the sdist's own tests."""
    session.install("build")
    tmp = Path(session.create_tmp())
    dist, unpacked = tmp / "dist", tmp / "src"
    shutil.rmtree(dist, ignore_errors=True)
    shutil.rmtree(unpacked, ignore_errors=True)
    session.run("python", "-m", "build", "--sdist", "--outdir", str(dist), str(ROOT), silent=True)
    [sdist_file] = dist.glob("gapforge-*.tar.gz")
    session.run("python", "-m", "pip", "wheel", "-q", "--no-deps", "-w", str(dist), str(sdist_file))
    [wheel_file] = dist.glob("gapforge-*.whl")
    check_sdist(session, sdist_file)
    check_wheel(session, wheel_file)
    session.install(f"{wheel_file}[test]")
    with tarfile.open(sdist_file) as tar:
        tar.extractall(unpacked, filter="data")
    [tree] = unpacked.glob("gapforge-*")
    run_suite(session, tree / "tests")


def check_sdist(session, path):
    with tarfile.open(path) as tar:
        names = {name.split("/", 1)[1] for name in tar.getnames() if "/" in name}
    needed = ["pyproject.toml", "CMakeLists.txt", "README.md", "LICENSE", "python/datashim.py",
              "python/gapforge.pyi", "python/datashim.pyi", "src/modules/gapforge_module.cpp",
              "src/modules/datashim_module.cpp", "tests/conftest.py", "examples/demo.py",
              "docs/mask_table.png", "python/gapkit/__init__.py", "src/modules/gapkit_module.cpp"]
    missing = [n for n in needed if n not in names]
    if missing:
        session.error(f"sdist lacks {missing}")
    stray = sorted(n for n in names if n.startswith(("build/", ".nox/", ".benchmarks/", ".pytest_cache/")))
    if stray:
        session.error(f"sdist holds local files: {stray[:5]}")
    session.log(f"sdist {path.name}: {len(names)} files, none of the required ones missing")


def check_wheel(session, path):
    with zipfile.ZipFile(path) as whl:
        names = set(whl.namelist())
        info = next(n for n in names if n.endswith(".dist-info/METADATA"))
        metadata = Parser().parsestr(whl.read(info).decode())
    problems = [f"wheel lacks {n}" for n in ["datashim.py", "gapforge.pyi", "datashim.pyi",
                                             "gapforge-stubs/__init__.pyi", "datashim-stubs/__init__.pyi",
                                             "gapkit/__init__.py", "gapkit/__init__.pyi", "gapkit/py.typed"]
                if n not in names]
    if not any(n.startswith("gapforge.") and n.endswith(".so") for n in names):
        problems.append("no extension module")
    if not any(n.endswith(".dist-info/licenses/LICENSE") for n in names):
        problems.append("no license file")
    problems += [f"metadata lacks {field}" for field in
                 ["Name", "Version", "Summary", "License-Expression", "Requires-Python", "Author"]
                 if not metadata[field]]
    if metadata["Description-Content-Type"] != "text/markdown":
        problems.append("long description is not markdown")
    if not metadata.get_payload().lstrip().startswith("# gapforge"):
        problems.append("long description is not the README")
    requires = metadata.get_all("Requires-Dist") or []
    if not any(r.startswith("numpy") for r in requires):
        problems.append(f"numpy not required: {requires}")
    if not any(r.startswith("pandas") and 'extra == "pandas"' in r for r in requires):
        problems.append(f"no pandas extra: {requires}")
    for extra, library in [("polars", "polars"), ("pyarrow", "pyarrow"), ("sklearn", "scikit-learn"),
                           ("plot", "matplotlib")]:
        if not any(r.startswith(library) and f'extra == "{extra}"' in r for r in requires):
            problems.append(f"no {extra} extra with {library}: {requires}")
    problems += [f"wheel lacks {n}" for n in ["gapkit/_frames.py", "gapkit/_sklearn.py", "gapkit/_plot.py"]
                 if n not in names]
    classifiers = metadata.get_all("Classifier") or []
    declared = {c.rsplit(" ", 1)[1] for c in classifiers if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)}
    if declared != {"3.11", "3.12", "3.13"}:
        problems.append(f"Python classifiers {sorted(declared)}, while the sessions check 3.11 to 3.13")
    if problems:
        session.error("; ".join(problems))
    session.log(f"wheel {path.name}: {len(names)} files; metadata {metadata['Name']} {metadata['Version']}, "
                f"license {metadata['License-Expression']}, Python {metadata['Requires-Python']}")


@nox.session(python=False)
def fuzz(session):
    """Fuzzing of the state reader: fixed seed, corpus and number of inputs (scripts/fuzz.sh).

    Arguments: [RUNS] [libFuzzer flags]. Installs clang from Debian where it is missing."""
    session.run("bash", str(ROOT / "scripts" / "fuzz.sh"), *session.posargs, external=True)


@nox.session(python=PYTHON)
def sanitize(session):
    """Engine tests and pytest suite under ASan and UBSan (scripts/sanitize.sh)."""
    build_numpy = [r for r in PYPROJECT["build-system"]["requires"] if r.startswith("numpy")]
    session.install(*build_numpy, *PYPROJECT["project"]["optional-dependencies"]["test"])
    session.run("bash", str(ROOT / "scripts" / "sanitize.sh"), *session.posargs,
                env={"PYTHON": os.path.join(session.bin, "python")}, external=True)
