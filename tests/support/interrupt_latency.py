"""How fast Ctrl-C stops a long call. Each workload is a call that would run for seconds (most for
hours); it runs in a child interpreter, which gets SIGINT from this process half a second after the
call has started (sooner for the shortest), as a terminal's Ctrl-C would deliver it. Printed per workload: whether the
call raised KeyboardInterrupt, the delay from the signal to the exception, and whether the object
worked normally afterwards.

    python3 tests/support/interrupt_latency.py [WORKLOAD ...]

tests/test_interrupt.py runs the same workloads through measure() and checks the outcome (not the
delay)."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

SIGNAL_AFTER = 0.5  # seconds after the call started
SIGNAL_SOONER = {"Encoder-text-scan": 0.2}  # calls that take only a second or two in all
GIVE_UP_AFTER = 120  # a call that has not stopped by then does not poll at all

ONE_LIVE_COLUMN = """
    table = np.full((2, 200000), np.nan)
    table[:, 12345] = [1.0, 2.0]
    obj = MNAR(mode="{mode}", random_seed=1)
    call = lambda: obj(table, 1e-6)
    check = lambda: np.isnan(obj(small, 0.25)).sum() == 50
"""

ORDINARY_MAR = """
    table = np.random.default_rng(0).normal(size=(2000000, 20))
    obj = MAR(mode="{mode}", variance={variance}, max_missing_per_column=0.2, random_seed=1)
    call = lambda: [obj(table, 0.1) for _ in range({repeats})]
    check = lambda: np.isnan(obj(small, 0.02)).sum() == 4
"""

# Large reads: each call spends its time reading a table through pandas and Python objects,
# labelling texts and building the result.
TEXT_FRAME = """
    import pandas as pd
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({{f"c{{j}}": rng.integers(0, 100000, 500000).astype(str) for j in range(8)}})
    frame["x"] = rng.normal(size=500000)
    {entry}
    check = lambda: {check}
"""
ENCODER_STATE = """
    import pandas as pd
    rng = np.random.default_rng(0)
    fitted = Encoder()
    fitted.encode(pd.DataFrame({{f"c{{j}}": rng.integers(0, 10**9, 250000).astype(str) for j in range(4)}}))
    state = fitted.__getstate__()
    # A state read back writes its columns' maps in the order the reader keeps them, which need not
    # be the order of the encoder that wrote it: a complete read is the state one read gives.
    read_back = Encoder()
    read_back.__setstate__(state)
    {entry}
    check = lambda: (obj.__getstate__() in (bytes(5), state, read_back.__getstate__())
                     and fitted.__getstate__() == state)
"""
GENERATOR_CHECK = "np.isnan(obj(small, 0.25)).sum() == 50"
ENCODER_CHECK = "obj.__getstate__() == state and obj.encode(small)[1] is None"

BLOBS_ON_AN_EMPTY_COLUMN = """
    table = np.random.default_rng(0).normal(size=(2000, 5))
    table[:, 0] = np.nan
    obj = MNAR(mode="blob", n_blobs={blobs}, random_seed=0)
    call = lambda: obj(table, 0.2)
    check = lambda: 0 < np.isnan(obj(small, 0.25)).sum() <= 50
"""

# Each workload: setup code that defines `obj`, `call()` and `check()`. call() runs for a long time
# in any correct implementation, because the random draws it must make are fixed by the seed;
# check() runs after the interruption and must succeed if the object is still usable.
WORKLOADS = {
    # A target that cannot be met: every one of 500000 passes draws 1000 Gaussian samples.
    "MAR-iteration-limit": """
        rng = np.random.default_rng(0)
        table = rng.normal(size=(8, 2000))
        obj = MAR(max_missing_per_column=2.0, random_seed=1)
        call = lambda: obj(table, 1.0)
        check = lambda: np.isnan(obj(small, 0.02)).sum() == 4
    """,
    # One column of 200000 holds the only cells left: every pass picks one column by reservoir
    # sampling (199999 draws), and finds it about once in 200000 passes.
    "MNAR-column-passes": ONE_LIVE_COLUMN.format(mode="max"),
    # The same with MIN.
    "MNAR-min-passes": ONE_LIVE_COLUMN.format(mode="min"),
    # An ordinary GM call that is merely large (about 2 s): column fits and picks on the pool.
    # The merely large calls are repeated, so that the signal always finds one running on a machine
    # of any speed (a single MAR MAX call once ended before it).
    "MNAR-gm-large": """
        table = np.random.default_rng(0).normal(size=(3000000, 10))
        obj = MNAR(mode="gm", variance=0.3, random_seed=1)
        call = lambda: [obj(table, 0.2) for _ in range(5)]
        check = lambda: np.isnan(obj(small, 0.25)).sum() == 50
    """,
    # Ordinary MAR calls of about 2 s (GM) and 0.5 s (MAX, MIN): moments, Pearson drivers, passes and
    # picks.
    "MAR-gm-large": ORDINARY_MAR.format(mode="gm", variance=0.3, repeats=5),
    "MAR-max-large": ORDINARY_MAR.format(mode="max", variance=None, repeats=20),
    "MAR-min-large": ORDINARY_MAR.format(mode="min", variance=None, repeats=20),
    # A 5000 x 5000 table with one free row: blocks shrink to single cells that land on it rarely.
    "MNAR-block-attempts": """
        n = 5000
        table = np.full((n, n), np.nan)
        table[n // 2, :] = 1.0
        obj = MNAR(mode="block", random_seed=1)
        call = lambda: obj(table, (n - 2) / (n * n))
        check = lambda: np.isnan(obj(small, 0.25)).sum() == 50
    """,
    # One blob centred on a column of 2000 x 5 that is all missing: every cell it places needs a
    # draw 4 standard deviations out (about 31,000 draws), some 16 s in all.
    "MNAR-blob-placement": BLOBS_ON_AN_EMPTY_COLUMN.format(blobs=1),
    # The same table with three blobs placed on the pool: the caller waits for workers.
    "MNAR-blob-workers": BLOBS_ON_AN_EMPTY_COLUMN.format(blobs=3),
    # One blob of 20,000 cells centred on the empty column of 100,000 x 5: placed by one thread
    # while the others make its draws (minutes of draws).
    "MNAR-large-blob": """
        table = np.random.default_rng(0).normal(size=(100000, 5))
        table[:, 0] = np.nan
        obj = MNAR(mode="blob", n_blobs=1, random_seed=5)
        call = lambda: obj(table, 0.2)
        check = lambda: 0 < np.isnan(obj(small, 0.25)).sum() <= 50
    """,
    # MCAR calls of about 0.3 s each on 30 million cells: counting on the pool, draws on the calling
    # thread (15 million at rate 0.5), writes on the pool.
    "MCAR-large": """
        table = np.random.default_rng(0).normal(size=(3000000, 10))
        obj = MCAR(random_seed=1)
        call = lambda: [obj(table, 0.5) for _ in range(30)]
        check = lambda: np.isnan(obj(small, 0.25)).sum() == 50
    """,
    # Ampute calls of about 0.5 s each on 30 million cells: moments and scores on the pool, the
    # split and the draws on the calling thread, the shifts' sums on the pool.
    "Ampute-large": """
        table = np.random.default_rng(0).normal(size=(3000000, 10))
        obj = Ampute(exact=True, random_seed=1)
        call = lambda: [obj(table, 0.5) for _ in range(30)]
        check = lambda: np.isnan(obj(small, 0.25)).any(axis=1).sum() == 10
    """,
    # The probabilistic generators with exact counts on 20 million cells: statistics, scores and
    # selections on the pool, the fit's steps and the draws on the calling thread.
    **{f"{name}-large": f"""
        import gapkit
        table = np.random.default_rng(0).normal(size=(2000000, 10))
        obj = gapkit.{name}({args}exact=True, random_seed=1)
        call = lambda: [obj(table, 0.2) for _ in range(40)]
        check = lambda: np.isnan(obj(small, 0.25)).sum() == 50
    """ for name, args in [("LogisticMNAR", ""), ("SelfMaskedMNAR", ""), ("QuantileMNAR", "0.5, ")]},
    # amputate with a rate per column: one column after the other on one conversion.
    "amputate-large": """
        table = np.random.default_rng(0).normal(size=(3000000, 10))
        obj = MCAR(random_seed=1)
        call = lambda: [amputate(table, obj, {c: 0.5 for c in range(10)}, return_mask=True) for _ in range(30)]
        check = lambda: np.isnan(amputate(small, obj, 0.25, columns=[0, 1])).sum() == 20
    """,
    # Outages on 30 million cells, about 1 s a call: the table read on the pool, the placement (a
    # million outages) on the calling thread.
    "Outages-large": """
        table = np.random.default_rng(0).normal(size=(3000000, 10))
        obj = Outages((5, 50), random_seed=1)
        call = lambda: [obj(table, 0.3) for _ in range(30)]
        check = lambda: np.isnan(obj(small, 0.25)).sum() == 50
    """,
    # Outages among cells missing every few rows: long outages fit rarely, so most are placed from
    # the index of the slots by length (seconds of placement on the calling thread per call).
    "Outages-rare-fits": """
        table = np.random.default_rng(0).normal(size=(1000000, 20))
        table[np.random.default_rng(1).random(table.shape) < 0.05] = np.nan
        obj = Outages(Geometric(10), random_seed=1)
        call = lambda: [obj(table, 0.2) for _ in range(10)]
        check = lambda: np.isnan(obj(small, 0.25)).sum() == 50
    """,
    # Reading 20 million text cells, repeated; an abandoned encode leaves the fitted state as it was
    # (none, or that of a complete encode before it).
    "Encoder-text-scan": """
        table = np.empty((4000000, 5), dtype=object)
        table[:] = "text"
        table[::7, 2] = "other"
        obj = Encoder()
        complete = Encoder()
        complete.encode(table[:14])
        call = lambda: [obj.encode(table) for _ in range(10)]
        check = lambda: obj.__getstate__() in (bytes(5), complete.__getstate__()) and obj.encode(small)[1] is None
    """,
    # Text frames (500,000 x 9: eight text columns, one of floats) through each entry point: the
    # read of the columns, labelling, and the result with its texts. The calls are repeated so
    # that a late signal still finds one running.
    "MNAR-text-frame": TEXT_FRAME.format(
        entry="obj = MNAR(mode='max', random_seed=1); call = lambda: [obj(frame, 0.1) for _ in range(30)]",
        check=GENERATOR_CHECK),
    "MAR-text-frame": TEXT_FRAME.format(
        entry="obj = MAR(mode='max', random_seed=1); call = lambda: [obj(frame, 0.1) for _ in range(30)]",
        check="np.isnan(obj(small, 0.02)).sum() == 4"),
    # The encodes are repeated, so a late signal can find an earlier one complete: the state is then
    # that of a complete encode, never one of an encode that was stopped.
    "Encoder-encode-frame": TEXT_FRAME.format(
        entry="obj = Encoder(); state = obj.__getstate__(); call = lambda: [obj.encode(frame) for _ in range(30)]; "
              "complete = Encoder(); complete.encode(frame)",
        check="obj.__getstate__() in (state, complete.__getstate__()) and obj.encode(small)[1] is None"),
    "Encoder-decode-frame": TEXT_FRAME.format(
        entry="obj = Encoder(); labels = obj.encode(frame)[0]; state = obj.__getstate__(); "
              "call = lambda: [obj.decode(frame) for _ in range(30)]",
        check="obj.__getstate__() == state and obj.decode(labels[:4])['c0'].tolist() == frame['c0'][:4].tolist()"),
    # The state of an encoder fitted on a million distinct texts, written and read back.
    "Encoder-getstate": ENCODER_STATE.format(entry="obj = fitted; call = lambda: [obj.__getstate__() for _ in range(20)]"),
    "Encoder-setstate": ENCODER_STATE.format(entry="obj = Encoder(); call = lambda: [obj.__setstate__(state) for _ in range(10)]"),
    # A float32 array of 1,000,000 x 20: its result is an object array of 20 million Python floats.
    "MNAR-float32-array": """
        table = np.random.default_rng(0).normal(size=(1000000, 20)).astype(np.float32)
        obj = MNAR(mode="max", random_seed=1)
        call = lambda: [obj(table, 0.1) for _ in range(3)]
        check = lambda: np.isnan(obj(small, 0.25)).sum() == 50
    """,
}

CHILD = """
import sys, time, warnings
import numpy as np
from datashim import Encoder
from gapforge import MAR, MNAR
from gapkit import MCAR, Ampute, Geometric, Outages, amputate
warnings.simplefilter("ignore")
small = np.random.default_rng(3).normal(size=(40, 5))
{setup}
print("ready", flush=True)
try:
    call()
    print("completed", flush=True)
except KeyboardInterrupt:
    print("interrupted", repr(time.time()), flush=True)
print("usable" if check() else "unusable", flush=True)
"""


def start_child(code, python=sys.executable):
    """A child interpreter that runs `code` with Python's own SIGINT handler, installed by the child
    itself: a shell that starts the tests as a background job (`cmd &`, nohup, some CI runners) hands
    its children SIGINT ignored, and a child that kept that would never see the signal."""
    handler = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"
    return subprocess.Popen([python, "-c", handler + code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def measure(name, python=sys.executable):
    """Runs one workload; returns a dict: outcome (interrupted, completed, hung or failed), delay
    (seconds from the signal to KeyboardInterrupt, or None) and usable (bool). "NAME@SECONDS" sends
    the signal that many seconds after the call started."""
    workload, _, at = name.partition("@")
    code = CHILD.format(setup=textwrap.dedent(WORKLOADS[workload]))
    child = start_child(code, python)
    result = {"workload": name, "outcome": "failed", "delay": None, "usable": False}
    try:
        if child.stdout.readline().strip() != "ready":
            result["stderr"] = child.communicate(timeout=GIVE_UP_AFTER)[1][-2000:]
            return result
        time.sleep(float(at) if at else SIGNAL_SOONER.get(workload, SIGNAL_AFTER))
        sent = time.time()
        os.kill(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=GIVE_UP_AFTER)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        result["outcome"] = "hung"
        return result
    lines = out.split("\n")
    if lines and lines[0].startswith("interrupted"):
        result["outcome"] = "interrupted"
        result["delay"] = float(lines[0].split()[1]) - sent
    elif lines and lines[0] == "completed":
        result["outcome"] = "completed"
    result["usable"] = "usable" in lines
    if child.returncode != 0:
        result["stderr"] = err[-2000:]
    return result


def main(names):
    print(f"SIGINT {SIGNAL_AFTER} s after the call starts ({SIGNAL_SOONER} for short calls); "
          f"python {sys.version.split()[0]}")
    print(f"{'workload':24} {'outcome':12} {'delay':>10}  usable afterwards")
    results = []
    for name in names or WORKLOADS:
        r = measure(name)
        results.append(r)
        delay = f"{r['delay'] * 1000:.1f} ms" if r["delay"] is not None else "-"
        print(f"{name:24} {r['outcome']:12} {delay:>10}  {'yes' if r['usable'] else 'no'}")
        if "stderr" in r:
            print(r["stderr"])
    if "--json" in sys.argv:
        print(json.dumps(results))
    return 0 if all(r["outcome"] == "interrupted" and r["usable"] for r in results) else 1


if __name__ == "__main__":
    sys.exit(main([a for a in sys.argv[1:] if not a.startswith("--")]))
