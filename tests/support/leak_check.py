"""Leaks and reference counts over many calls. Each workload runs CALLS times (default 10,000) on
small inputs, after a warm-up, and reports how much the process grew: resident memory, heap bytes
in use by malloc, and live Python objects. Every input object's reference count (the table, its
cells and labels, the rate, the pickled state, the classes) is compared before and after.

    python3 tests/support/leak_check.py [CALLS]

tests/test_refcounts.py runs the same workloads with fewer calls and checks the figures."""
import contextlib
import ctypes
import gc
import os
import pickle
import sys
import warnings

import numpy as np
import pandas as pd

from datashim import Encoder
from gapforge import MAR, MNAR
from gapkit import MCAR, Ampute, LogisticMAR, LogisticMNAR, QuantileMNAR, SelfMaskedMNAR, amputate

WARM_UP = 100  # the interpreter's free lists and the caches of pandas fill during the first calls


class Cell:
    """An object cell with a float conversion written in Python."""
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Opaque:
    """An object cell that is text: its float conversion refuses."""
    def __float__(self):
        raise TypeError("not a number")

    def __str__(self):
        return "opaque"


def inputs():
    """Fresh inputs, and the objects inside them whose reference counts must not move."""
    rng = np.random.default_rng(0)
    numbers = rng.normal(size=(20, 4))
    words = ["".join(chr(97 + (i * 7 + j) % 26) for j in range(5)) for i in range(6)]  # not interned
    columns = {"a": numbers[:, 0], "t": [words[i % 6] for i in range(20)],
               "b": numbers[:, 1], "u": [words[(i * 5) % 6] for i in range(20)]}
    frame = pd.DataFrame(columns)
    cells = [Cell(float(i)) for i in range(20)]
    opaque = Opaque()
    objects = np.empty((20, 3), dtype=object)
    objects[:, 0] = cells
    objects[:, 1] = [words[i % 3] for i in range(20)]
    objects[:, 2] = [opaque if i % 4 == 0 else words[3] for i in range(20)]
    encoder = Encoder()
    encoder.encode(frame)
    state = encoder.__getstate__()
    labels = encoder.encode(frame)[0]
    rate = np.float64(0.2)
    watched = {"numbers": numbers, "labels.columns": labels.columns, "objects": objects, "cell": cells[7], "opaque": opaque, "word": words[3], "state": state, "labels": labels,
               "rate": rate, "MNAR": MNAR, "MAR": MAR, "Encoder": Encoder, "MCAR": MCAR}
    return locals(), watched


def workloads(v):
    """name -> one call. `v` holds the inputs; each call builds what it needs and drops it.

    The generators get a new DataFrame on every call: pandas records each view of a frame's
    columns with a weak reference kept by the frame and prunes the dead ones only now and then
    (pandas 2.2 lets up to 500 build up), which would make a long-lived frame grow like a leak.
    A fresh frame takes those records with it, so that growth is the call's own."""
    def fresh_frame():
        return pd.DataFrame(v["columns"])

    def expect(error, call):
        try:
            call()
        except error:
            pass
        else:
            raise AssertionError("no error")

    def reentrant_call():
        g = MNAR(mode="max", random_seed=1)
        # A cell whose float conversion calls the same object: "Already borrowed", discarded.
        cell = np.array([[ReentrantCell(g), 1.0], [2.0, 3.0]], dtype=object)
        g(cell, 0.0)

    class ReentrantCell:
        def __init__(self, g):
            self.g = g

        def __float__(self):
            try:
                self.g(v["numbers"], 0.1)
            except RuntimeError:
                pass
            return 0.5

    return {
        "MNAR array, 4 modes": lambda: [MNAR(mode=m, random_seed=1)(v["numbers"], v["rate"])
                                        for m in ("gm", "max", "block", "blob")],
        "MAR array": lambda: MAR(random_seed=1)(v["numbers"], v["rate"]),
        "MNAR frame with texts": lambda: MNAR(mode="max", random_seed=1)(fresh_frame(), v["rate"]),
        "MAR frame with texts": lambda: MAR(mode="min", random_seed=1)(fresh_frame(), v["rate"]),
        "MNAR object cells": lambda: MNAR(mode="max", random_seed=1)(v["objects"], v["rate"]),
        "Encoder round trip": lambda: pickle.loads(pickle.dumps(v["encoder"])).decode(v["labels"]),
        "Encoder encode+setstate": lambda: (Encoder().encode(v["objects"]), Encoder().__setstate__(v["state"])),
        "errors: rate, type, shape": lambda: (
            expect(TypeError, lambda: MNAR()(v["numbers"], "x")),
            expect(TypeError, lambda: MNAR()([[1.0]], v["rate"])),
            expect(BaseException, lambda: MNAR()(np.zeros(3), v["rate"]))),
        "errors: state, internal, rate": lambda: (
            expect(ValueError, lambda: Encoder().__setstate__(v["state"][:-9])),
            expect(BaseException, lambda: MNAR(variance=float("nan"))(v["numbers"], v["rate"])),
            expect(RuntimeError, lambda: MNAR(max_missing_per_column=9.0)(v["numbers"], 0.99))),
        "re-entrant call refused": reentrant_call,
        "gapkit MCAR and amputate, array": lambda: (
            MCAR(random_seed=1)(v["numbers"], v["rate"]),
            amputate(v["numbers"], MCAR(random_seed=1), {0: v["rate"], 2: 0.5}, return_mask=True, return_report=True),
            amputate(v["numbers"], MNAR(mode="max", random_seed=1), v["rate"], columns=[1, 3], return_report=True),
            amputate(v["numbers"], MNAR(mode="gm", random_seed=1), {1: v["rate"], 3: 0.1}),
            amputate(v["numbers"], MAR(mode="min", random_seed=1), v["rate"], columns=[0, 2], return_report=True)),
        "gapkit amputate, frame and errors": lambda: (
            amputate(fresh_frame(), MCAR(random_seed=1), v["rate"], columns=["t", "b"], return_mask=True),
            amputate(fresh_frame(), MAR(mode="max", random_seed=1), {"a": v["rate"]}, return_report=True),
            expect(KeyError, lambda: amputate(fresh_frame(), MCAR(), v["rate"], columns=["nope"])),
            expect(ValueError, lambda: MCAR(random_seed=1)(v["numbers"], 2.0)),
            expect(TypeError, lambda: MCAR()(v["numbers"], "x"))),
        "gapkit Ampute, array, frame and errors": lambda: (
            Ampute(random_seed=1)(v["numbers"], v["rate"]),
            repr(Ampute([[0, 1, 1, 1], [1, 0, 0, 1]], [0.5, 0.5], ["MAR", "MNAR"], [[0, 1, 1, 0], [1, 0, 0, 0]],
                        "tail", exact=True)),
            amputate(fresh_frame(), Ampute([[0, 1, 1], [1, 0, 1]], exact=True, random_seed=1), v["rate"],
                     columns=["t", "a", "b"], return_mask=True, return_report=True),
            expect(ValueError, lambda: Ampute(freqs=[0.5, 0.6])),
            expect(TypeError, lambda: Ampute(mechanism=["MAR", 3])),
            expect(ValueError, lambda: Ampute(by="cells", random_seed=1)(v["numbers"], 0.9))),
        "gapkit probabilistic generators, array, frame and errors": lambda: (
            LogisticMNAR(drivers=[0], exact=True, random_seed=1)(v["numbers"], v["rate"]),
            SelfMaskedMNAR(weights=[1.0, -1.0, 0.5, 2.0], random_seed=1)(v["numbers"], v["rate"]),
            repr(LogisticMAR(0.5, weights=[[1.0, 2.0]], strength=2.0)),
            amputate(fresh_frame(), LogisticMAR(drivers=["t"], random_seed=1), {"a": v["rate"], "b": 0.1},
                     return_mask=True, return_report=True),
            amputate(fresh_frame(), QuantileMNAR(0.5, cut="both", random_seed=1), v["rate"], columns=["a", "b"],
                     return_report=True),
            expect(ValueError, lambda: QuantileMNAR(0.1, random_seed=1)(v["numbers"], 0.5)),
            expect(ValueError, lambda: LogisticMAR(weights=[[1.0]], random_seed=1)(v["numbers"], v["rate"]))),
    }


def resident_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                 "fordblks", "keepcost")]


def heap_in_use():
    """Bytes malloc has handed out and not had back (glibc's mallinfo2), or None elsewhere."""
    try:
        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = _Mallinfo2
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd
    except (AttributeError, OSError):
        return None


class _Discard:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


@contextlib.contextmanager
def quiet():
    """Drops what the calls print: the names of rejected types on stdout, the diagnostics of
    internal failures on the standard error descriptor, and warnings."""
    saved = os.dup(2)
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 2)
        with contextlib.redirect_stdout(_Discard()), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


WINDOWS = 4

# The interpreter's method cache (a few thousand entries per process) keeps the name of each
# attribute looked up alive until another name takes its slot; names made afresh for a lookup (by
# pandas, NumPy or a C call such as PyObject_GetAttrString) fill it slowly and would pass for a
# leak. It is emptied before each count.
_clear_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


def settle():
    gc.collect()
    _clear_caches()


def measure(name, call, calls, watched):
    """Growth over `calls` calls, and over each of WINDOWS equal windows of them: a leak grows every
    window alike, while caches that the interpreter or pandas fill and prune leave some windows flat
    or shrinking."""
    with quiet():
        for _ in range(WARM_UP):
            call()
        settle()
        counts = {k: sys.getrefcount(o) for k, o in watched.items()}
        rss, heap, blocks = resident_kb(), heap_in_use(), sys.getallocatedblocks()
        heap_windows, block_windows = [], []
        for w in range(WINDOWS):
            window_heap, window_blocks = heap_in_use(), sys.getallocatedblocks()
            for _ in range(calls // WINDOWS):
                call()
            settle()
            if heap is not None:
                heap_windows.append(heap_in_use() - window_heap)
            block_windows.append(sys.getallocatedblocks() - window_blocks)
        moved = {k: sys.getrefcount(o) - counts[k] for k, o in watched.items() if sys.getrefcount(o) != counts[k]}
        return {"workload": name, "calls": calls // WINDOWS * WINDOWS, "rss_kb": resident_kb() - rss,
                "heap_bytes": None if heap is None else heap_in_use() - heap, "heap_windows": heap_windows,
                "py_blocks": sys.getallocatedblocks() - blocks, "py_block_windows": block_windows,
                "refcounts_moved": moved}


def run(calls, names=None):
    values, watched = inputs()
    loads = workloads(values)
    results = [measure(n, loads[n], calls, watched) for n in (names or loads)]
    return results


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    start = resident_kb()
    results = run(calls)
    print(f"{calls} calls per workload after {WARM_UP} warm-up calls; python {sys.version.split()[0]}, "
          f"numpy {np.__version__}, pandas {pd.__version__}")
    print(f"{'workload':32} {'RSS growth':>11} {'heap growth':>12} {'Py objects':>11}  refcounts")
    for r in results:
        heap = "n/a" if r["heap_bytes"] is None else f"{r['heap_bytes'] / 1024:.1f} KiB"
        print(f"{r['workload']:32} {r['rss_kb']:>7} KiB {heap:>12} {r['py_blocks']:>11}  "
              f"{'unchanged' if not r['refcounts_moved'] else r['refcounts_moved']}")
    print(f"resident memory over the whole run: {(resident_kb() - start) / 1024:.1f} MiB growth")
    return 0 if all(not r["refcounts_moved"] for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
