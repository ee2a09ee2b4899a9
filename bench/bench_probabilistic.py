"""The probabilistic generators' figures on a 1,000,000 x 20 float64 table at rate 0.2, each a
ratio of timings taken in this one run (never an absolute time):

1. each generator (LogisticMAR, LogisticMNAR, SelfMaskedMNAR, QuantileMNAR; expected and exact
   counts) / two NumPy copies of the input;
2. the fastest peer doing the same mechanism / the generator: every peer that installs here, run in
   its own virtual environment (--peers-python), on the same table, once (they take seconds to
   minutes);
3. whether the holes are the same under 1 and 2 worker threads (a child process each).

    python3 bench/bench_probabilistic.py [--rows N] [--cols N] [--repeat N] [--peers-python PATH]

The peers: the literature's reference code as one package ships it in NumPy (its simulate module,
loaded alone from its file: the package's other parts need a large install), and a multivariate
amputation package whose default patterns are logistic MAR and MNAR. Install them apart, e.g.
`python3 -m venv /tmp/peers && /tmp/peers/bin/pip install pyampute scipy && /tmp/peers/bin/pip
install --no-deps hyperimpute`.
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys

import numpy as np

import gapkit
from bench_gapkit import best_of, make_table  # the same table and timer as the other figures

RATE = 0.2

GENERATORS = {
    "LogisticMAR": lambda exact: gapkit.LogisticMAR(exact=exact, random_seed=1),
    "LogisticMNAR": lambda exact: gapkit.LogisticMNAR(exact=exact, random_seed=1),
    "SelfMaskedMNAR": lambda exact: gapkit.SelfMaskedMNAR(exact=exact, random_seed=1),
    "QuantileMNAR": lambda exact: gapkit.QuantileMNAR(0.25, exact=exact, random_seed=1),
}


PEER_CHILD = r"""
import glob, importlib.util, json, sys, time
import numpy as np
rows, cols, rate, which = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
table = np.empty((rows, cols)); np.random.default_rng(0).random(out=table)
np.random.seed(1)
def timed(fn):
    start = time.perf_counter(); fn(); return time.perf_counter() - start
if which.startswith("reference-code"):
    path = glob.glob(sys.prefix + "/lib/python3*/site-packages/hyperimpute/plugins/utils/simulate.py")[0]
    spec = importlib.util.spec_from_file_location("simulate", path)
    simulate = importlib.util.module_from_spec(spec); spec.loader.exec_module(simulate)
    mecha, opt = {"reference-code MAR": ("MAR", "logistic"), "reference-code MNAR": ("MNAR", "logistic"),
                  "reference-code selfmasked": ("MNAR", "selfmasked"),
                  "reference-code quantile": ("MNAR", "quantile")}[which]
    print(json.dumps(timed(lambda: simulate.simulate_nan(table, rate, mecha, opt, p_obs=0.3, q=0.25))))
else:
    import pandas as pd
    from pyampute.ampute import MultivariateAmputation
    mechanism = which.split()[-1]
    patterns = [{"incomplete_vars": list(range(cols // 2, cols)), "mechanism": mechanism}]
    amputer = MultivariateAmputation(prop=rate, patterns=patterns, seed=1)
    print(json.dumps(timed(lambda: amputer.fit_transform(table))))
"""

# Which peer jobs do the same mechanism as each generator.
PEERS = {
    "LogisticMAR": ["reference-code MAR", "multivariate-amputation MAR"],
    "LogisticMNAR": ["reference-code MNAR", "multivariate-amputation MNAR"],
    "SelfMaskedMNAR": ["reference-code selfmasked"],
    "QuantileMNAR": ["reference-code quantile"],
}


def peer_time(python, job, rows, cols, timeout):
    try:
        done = subprocess.run([python, "-c", PEER_CHILD, str(rows), str(cols), str(RATE), job],
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, f"over {timeout} s"
    if done.returncode != 0:
        return None, done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "failed"
    return json.loads(done.stdout.strip().splitlines()[-1]), ""


WORKERS_CHILD = r"""
import hashlib, sys, numpy as np, gapkit
sys.path.insert(0, {here!r})
from bench_probabilistic import GENERATORS, make_table
table = make_table({rows}, {cols})
digest = hashlib.sha256()
for name, make in GENERATORS.items():
    for exact in (False, True):
        digest.update(np.packbits(np.isnan(make(exact)(table, 0.2))).tobytes())
print(digest.hexdigest())
"""


def same_holes_for_workers(rows, cols):
    here = os.path.dirname(os.path.abspath(__file__))
    digests = []
    for threads in ("1", "2"):
        env = dict(os.environ, GAPFORGE_NUM_THREADS=threads)
        done = subprocess.run([sys.executable, "-c", WORKERS_CHILD.format(here=here, rows=rows, cols=cols)],
                              env=env, capture_output=True, text=True, check=True)
        digests.append(done.stdout.strip())
    return digests[0] == digests[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--peers-python", default=None, help="the interpreter of the peers' environment")
    parser.add_argument("--peer-timeout", type=float, default=900.0)
    args = parser.parse_args()
    table = make_table(args.rows, args.cols)
    print(f"{args.rows:,} x {args.cols} float64, rate {RATE}; threads: {os.environ.get('GAPFORGE_NUM_THREADS', 'all')}")
    ours = {}
    print("\n1. generator / two NumPy copies")
    for name, make in GENERATORS.items():
        for exact in (False, True):
            gen = make(exact)
            copies, call = best_of(args.repeat, lambda: (table.copy(), table.copy()), lambda: gen(table, RATE))
            ours[name, exact] = call
            print(f"  {name:15} exact={exact!s:5}  {call / copies:5.2f}")
    if args.peers_python:
        print("\n2. fastest peer doing the same mechanism / the generator (expected counts, as the peers)")
        for name, jobs in PEERS.items():
            figures = []
            for job in jobs:
                seconds, why = peer_time(args.peers_python, job, args.rows, args.cols, args.peer_timeout)
                ours_now = best_of(args.repeat, lambda: GENERATORS[name](False)(table, RATE))
                figures.append((job, seconds, ours_now, why))
                shown = f"{seconds / ours_now:7.1f} x" if seconds is not None else f"  ({why})"
                print(f"  {name:15} vs {job:30} {shown}")
            timed = [f for f in figures if f[1] is not None]
            if timed:
                job, seconds, ours_now, _ = min(timed, key=lambda f: f[1])
                print(f"  {name:15} fastest peer: {job} -> {seconds / ours_now:.1f} x")
    print(f"\n3. same holes for 1 and 2 worker threads: {same_holes_for_workers(args.rows, args.cols)}")


if __name__ == "__main__":
    main()
