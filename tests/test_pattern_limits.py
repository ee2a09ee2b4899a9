"""BLOB and BLOCK calls that the literal loops would never finish stop with a RuntimeError that says
what happened, quickly, the same way for a seed and a table whatever the number of workers, and
leave the object usable. Every case runs in a child interpreter under a time limit, so that a hang
fails the test instead of stopping the suite."""
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

TIME_LIMIT = 60  # seconds for one child; a stopped blob costs a fraction of a second

STALLED = (r"The missing rate cannot be reached: blob \d+ of \d+ \(centred on row \d+, column \d+\) "
           r"placed \d+ of its \d+ cells, then 1048576 draws in a row near its centre found no cell "
           r"it may take \(0 of \d+ cells removed\)\.")


def run_child(code, threads=None):
    """Runs `code` (which prints one JSON line last) in a fresh interpreter; its parsed output."""
    env = dict(os.environ)
    if threads is not None:
        env["GAPFORGE_NUM_THREADS"] = str(threads)
    prelude = "import json, warnings\nimport numpy as np\nfrom gapforge import MNAR\nwarnings.simplefilter('ignore')\n"
    try:
        out = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], env=env,
                             capture_output=True, text=True, timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"no answer within {TIME_LIMIT} s: the call hangs")
    assert out.returncode == 0, out.stderr[-2000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


CALLS = """
def outcome(call):
    try:
        call()
        return "done"
    except RuntimeError as e:
        return str(e)
"""

# Tables on which some blob's draws all land on protected or missing cells (narrow tables put
# nearly every draw on the centre column): (name, table, constructor arguments, rate, calls).
HANG_CASES = [
    ("first column empty, seed 6",
     "t = np.random.default_rng(0).normal(size=(100, 4)); t[:, 0] = np.nan", dict(random_seed=6), 0.2, 1),
    ("first column empty, seed 7",
     "t = np.random.default_rng(0).normal(size=(100, 4)); t[:, 0] = np.nan", dict(random_seed=7), 0.2, 1),
    ("one row with an infinity, second call",
     "t = np.array([[-6.740264009650662, np.inf, 6.311204813231834]])",
     dict(n_blobs=3, random_seed=10835763600627127542), 0.5, 2),
    ("values only in the last of 10 columns",
     "t = np.full((100, 10), np.nan); t[:, 9] = np.arange(100)", dict(random_seed=0), 0.003, 1),
    ("two columns, the first empty",
     "t = np.random.default_rng(1).normal(size=(48, 2)); t[:, 0] = np.nan", dict(random_seed=1), 0.3, 1),
]


@pytest.mark.parametrize("name, make_table, kwargs, rate, calls", HANG_CASES, ids=[c[0] for c in HANG_CASES])
def test_unplaceable_blob_stops_with_a_true_error(name, make_table, kwargs, rate, calls):
    code = CALLS + make_table + f"""
g = MNAR(mode="blob", **{kwargs!r})
results = [outcome(lambda: g(t, {rate})) for _ in range({calls})]
ordinary = np.random.default_rng(3).normal(size=(40, 5))
results.append(int(np.isnan(g(ordinary, 0.25)).sum()))
print(json.dumps(results))
"""
    one, two = run_child(code, threads=1), run_child(code, threads=2)
    assert one == two, "the outcome depends on the number of workers"
    *outcomes, blanked = one
    assert re.fullmatch(STALLED, outcomes[-1]), outcomes[-1]
    assert all(o == "done" or re.fullmatch(STALLED, o) for o in outcomes), outcomes
    assert 0 < blanked <= 50, "the object is usable afterwards (blobs may overlap: at most the target)"


def test_random_small_tables_always_answer():
    """The kind of search that found the hangs: 1 to 50 rows, 1 to 6 columns, NaN, infinities and
    empty columns; BLOB and BLOCK, two calls per object. Every call finishes or stops with the
    documented error, and repeating the run gives the same outcomes."""
    code = CALLS + """
rng = np.random.default_rng(2024)
results = []
for i in range(60):
    rows, cols = int(rng.integers(1, 51)), int(rng.integers(1, 7))
    t = rng.normal(size=(rows, cols)) * 10
    t[rng.random(t.shape) < rng.choice([0, 0.1, 0.5])] = np.nan
    t[rng.random(t.shape) < 0.05] = np.inf
    t[:, rng.random(cols) < 0.3] = np.nan
    seed, rate = int(rng.integers(0, 2**63)), float(rng.choice([0.1, 0.3, 0.5]))
    g = MNAR(mode="blob", n_blobs=int(rng.integers(1, 6)), random_seed=seed) if i % 3 else MNAR(mode="block", random_seed=seed)
    results.append([outcome(lambda: g(t, rate)) for _ in range(2)])
print(json.dumps(results))
"""
    first, again = run_child(code, threads=2), run_child(code, threads=1)
    assert first == again
    outcomes = [o for pair in first for o in pair]
    unexpected = [o for o in outcomes if o != "done" and not re.fullmatch(STALLED, o)
                  and not o.startswith("The missing rate cannot be reached: no cell that may be blanked is left")]
    assert not unexpected
    assert any(re.fullmatch(STALLED, o) for o in outcomes), "the search should meet some unplaceable blob"


@pytest.mark.parametrize("shape, missing, blobs", [
    ((300, 10), 0.3, 1),
    ((300, 10), 0.3, 3),
    ((300, 10), 0.3, 20),
    ((2000, 6), 0.0, 1),
    ((2000, 6), 0.1, 3),
])
def test_ordinary_tables_never_trip_the_bound(shape, missing, blobs):
    code = f"""
rng = np.random.default_rng(5)
t = rng.normal(size={shape!r})
t[rng.random(t.shape) < {missing}] = np.nan
results = [int(np.isnan(MNAR(mode="blob", n_blobs={blobs}, random_seed=seed)(t, 0.2)).sum()) for seed in range(40)]
print(json.dumps(results))
"""
    assert all(n > 0 for n in run_child(code))
