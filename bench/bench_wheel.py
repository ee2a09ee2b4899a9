"""Two builds of the package side by side: every generator and the text-column encoder, the calls
of the two builds interleaved in one run, so that both see the same machine load.

    python3 bench/bench_wheel.py BUILD_A BUILD_B [--rows 1000000] [--cols 20] [--repeat 7]
        [--select WORD,WORD]

A build is a wheel file (unpacked into a temporary folder) or a folder that imports as the package
(a CMake build directory). Each build runs in a process of its own, started with this interpreter
(which needs NumPy and pandas) and the build first on its path; both make the same tables once and
then time the calls they are sent, one at a time, alternating between the builds (A then B, then B
then A). A call's time is the best of --repeat, both as elapsed time and as processor time (of every
thread of the process: on a machine shared with other work, the elapsed time also counts the waits
for a processor, the processor time much less); "A / B" above 1 means A is slower. Each call starts
from a new generator with the same seed, and both builds must return the same result: the last
column says so (a digest of the holes, or of the encoded table).

The rows: every class and mode of gapforge (bench_engine.CONFIGS), every generator that gapkit
exports (a class of gapkit.__all__ that takes random_seed and whose objects are called on a table
and a rate; GAPKIT_ARGUMENTS gives one its arguments where the defaults do not suit the table),
and datashim's Encoder on a frame with text columns (bench_encode.make_frame).
"""
import argparse
import datetime
import hashlib
import inspect
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
RATE = 0.2
SEED = 1

# gapkit generator name -> constructor arguments besides random_seed, where its defaults do not suit
# a 1,000,000 x 20 table of uniform values at rate 0.2. A generator without a line runs with its
# defaults.
GAPKIT_ARGUMENTS = {
}

# The text-column case: bench_encode's frame with this many distinct texts per text column.
DISTINCT_TEXTS = 100


# ---- the serving process: one build -------------------------------------------------------------


def gapkit_generators():
    """(name, class) of every generator gapkit exports."""
    import gapkit

    found = []
    for name in gapkit.__all__:
        value = getattr(gapkit, name)
        if not isinstance(value, type):
            continue
        try:
            parameters = inspect.signature(value).parameters
        except (TypeError, ValueError):
            continue
        if "random_seed" in parameters and callable(getattr(value, "__call__", None)) \
                and value.__call__ is not type.__call__:
            found.append((name, value))
    return found


def digest(result):
    """What both builds must agree on: where the result's NaNs are (every generator), or its values
    (the encoder, whose results are all numbers)."""
    import numpy as np

    values = np.asarray(result, dtype=np.float64)
    return hashlib.sha256(np.packbits(np.isnan(values)).tobytes()
                          + np.nan_to_num(values, nan=-1.0).tobytes()).hexdigest()[:12]


def serving_rows(rows, cols):
    """label -> a function that makes one call and returns its result; with the tables it needs."""
    import datashim
    import gapforge

    sys.path.insert(0, str(HERE))
    from bench_encode import FLOAT_COLUMNS, TEXT_COLUMNS, make_frame
    from bench_engine import CONFIGS, make_table

    table = make_table(rows, cols)
    text = make_frame(rows, DISTINCT_TEXTS)
    calls = {}
    for label, cls, kwargs in CONFIGS:
        calls[label] = (lambda cls=cls, kwargs=kwargs:
                        getattr(gapforge, cls)(random_seed=SEED, **kwargs)(table, RATE))
    for name, generator in gapkit_generators():
        arguments = GAPKIT_ARGUMENTS.get(name, {})
        calls[f"gapkit {name}"] = (lambda generator=generator, arguments=arguments:
                                   generator(random_seed=SEED, **arguments)(table, RATE))
    calls[f"Encoder.encode, {TEXT_COLUMNS} text columns of {TEXT_COLUMNS + FLOAT_COLUMNS}"] = \
        lambda: datashim.Encoder().encode(text)[0]
    return calls


def call_result(call):
    """A call's result; MAR's iteration limit (a RuntimeError that says so) is an outcome too."""
    try:
        return call()
    except RuntimeError as error:
        if "iterations" not in str(error):
            raise
        return None


def serve(rows, cols):
    """Answers the parent on stdout: first the labels, then for each label read from stdin the
    elapsed and processor seconds of one call and the digest of its result."""
    import gapforge

    calls = serving_rows(rows, cols)
    print(json.dumps({"labels": list(calls), "module": gapforge.__file__}), flush=True)
    for line in sys.stdin:
        label = line.strip()
        start, start_cpu = time.perf_counter(), time.process_time()
        result = call_result(calls[label])
        seconds, cpu = time.perf_counter() - start, time.process_time() - start_cpu
        print(json.dumps({"seconds": seconds, "cpu": cpu, "digest": "limit" if result is None else digest(result)}),
              flush=True)


# ---- the parent: starts both builds and alternates between them ----------------------------------


class Build:
    def __init__(self, where, args, scratch):
        where = pathlib.Path(where).resolve()
        self.name = where.name
        if where.is_file():  # a wheel
            folder = pathlib.Path(tempfile.mkdtemp(prefix="build-", dir=scratch))
            with zipfile.ZipFile(where) as wheel:
                wheel.extractall(folder)
            where = folder
        env = dict(os.environ, PYTHONPATH=str(where))
        self.process = subprocess.Popen(
            [sys.executable, str(pathlib.Path(__file__).resolve()), "--serve", "--rows", str(args.rows),
             "--cols", str(args.cols)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env,
            cwd=scratch)
        hello = self.answer()
        self.labels, self.module = hello["labels"], hello["module"]
        if not self.module.startswith(str(where)):
            raise SystemExit(f"{self.name}: imported {self.module}, not the build")

    def answer(self):
        line = self.process.stdout.readline()
        if not line:
            raise SystemExit(f"{self.name}: the serving process ended (exit {self.process.wait()})")
        return json.loads(line)

    def time(self, label):
        self.process.stdin.write(label + "\n")
        self.process.stdin.flush()
        return self.answer()

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def git_commit():
    try:
        return subprocess.run(["git", "-C", str(HERE), "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="*", help="two builds: wheel files or folders")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--select", default="", help="comma-separated words; only the rows whose label holds one")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(args.rows, args.cols)
        return
    if len(args.builds) != 2:
        parser.error("give two builds")
    load_before = os.getloadavg()
    with tempfile.TemporaryDirectory(prefix="bench-wheel-") as scratch:
        a, b = (Build(where, args, scratch) for where in args.builds)
        labels = [label for label in a.labels if label in b.labels]
        missing = sorted(set(a.labels) ^ set(b.labels))
        words = [w.strip() for w in args.select.split(",") if w.strip()]
        if words:
            labels = [label for label in labels if any(w in label for w in words)]
        best = {(label, side, clock): float("inf") for label in labels for side in "ab" for clock in ("seconds", "cpu")}
        digests = {(label, side): set() for label in labels for side in "ab"}
        for round_ in range(args.repeat):
            for label in labels:
                for side, build in (("a", a), ("b", b)) if round_ % 2 == 0 else (("b", b), ("a", a)):
                    answer = build.time(label)
                    for clock in ("seconds", "cpu"):
                        best[label, side, clock] = min(best[label, side, clock], answer[clock])
                    digests[label, side].add(answer["digest"])
        a.close()
        b.close()
    load_after = os.getloadavg()
    print(f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, commit {git_commit()}, "
          f"{os.cpu_count()} processors, load average {load_before[0]:.1f} before, {load_after[0]:.1f} after; "
          f"{args.rows:,} x {args.cols} float64 at rate {RATE}, best of {args.repeat}")
    print(f"A: {a.name} ({a.module})\nB: {b.name} ({b.module})")
    if missing:
        print(f"rows of one build only (not measured): {missing}")
    print("\n| call | A s | B s | A / B | A processor s | B processor s | A / B processor | same result |")
    print("|---|---|---|---|---|---|---|---|")
    worst = {"seconds": 0.0, "cpu": 0.0}
    for label in labels:
        cells = []
        for clock in ("seconds", "cpu"):
            ta, tb = best[label, "a", clock], best[label, "b", clock]
            worst[clock] = max(worst[clock], ta / tb)
            cells += [f"{ta:.3f}", f"{tb:.3f}", f"{ta / tb:.2f}"]
        same = "yes" if len(digests[label, "a"] | digests[label, "b"]) == 1 else "NO"
        print(f"| {label} | {' | '.join(cells)} | {same} |")
    print(f"\nslowest row of A against B: {worst['seconds']:.2f} elapsed, {worst['cpu']:.2f} processor time")


if __name__ == "__main__":
    main()
