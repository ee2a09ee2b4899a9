"""Re-entrancy and threads. A call holds its object exclusively until it returns: Python code that
runs inside the call (a warning handler, a cell's float conversion, pandas) and other threads that
reach the same object get "Already borrowed" (a repr "Already mutably borrowed") at once, and
nothing else. Separate objects never interfere, and every result that is returned is correct."""
import collections
import os
import subprocess
import sys
import threading
import warnings

import numpy as np
import pandas as pd
import pytest

from datashim import Encoder
from gapforge import MAR, MNAR

TABLE = np.random.default_rng(2).normal(size=(30, 4))
WORDS = np.array(["red", "green", "blue", "teal", "ochre"], dtype=object)


def frame(seed):
    """A frame with text columns: converting it runs pandas code, where threads switch."""
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"n": rng.normal(size=25), "t": rng.choice(WORDS, 25),
                         "m": rng.normal(size=25), "u": rng.choice(WORDS[:3], 25)})


def key(table):
    """A hashable fingerprint of a generator's output: where the NaN/None cells are and the rest."""
    if isinstance(table, pd.DataFrame):
        return (tuple(table.columns), table.to_csv())
    return table.tobytes()


# ---- re-entrancy from a warning handler ---------------------------------------------------------

@pytest.fixture
def handler():
    """Installs a replacement warnings.showwarning that runs `handler.action` and records it."""
    class Handler:
        action = None
        seen = []

    def showwarning(message, category, filename, lineno, file=None, line=None):
        try:
            Handler.action()
            Handler.seen.append("ok")
        except RuntimeError as error:
            Handler.seen.append(str(error))

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = showwarning
        yield Handler


@pytest.mark.parametrize("cls", [MAR, MNAR])
@pytest.mark.parametrize("action, seen", [
    (lambda g, other: g(TABLE, 0.1), "Already borrowed"),
    (lambda g, other: repr(g), "Already mutably borrowed"),
    (lambda g, other: other(TABLE, 0.1), "ok"),  # another object is free
])
def test_warning_handler_calling_back(handler, cls, action, seen):
    g, other = cls(mode="max", random_seed=8), cls(mode="max", random_seed=9)
    handler.action = lambda: action(g, other)
    result = g(TABLE, 0.9)  # above the maximum: the rate warning is issued mid-call
    assert handler.seen == [seen]
    # The refused attempt drew nothing: the call's result is what a fresh object gives.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        np.testing.assert_array_equal(result, cls(mode="max", random_seed=8)(TABLE, 0.9))
    assert np.isnan(g(TABLE, 0.1)).sum() == 12  # the borrow was released


@pytest.mark.parametrize("cls", [MAR, MNAR])
@pytest.mark.parametrize("install", [
    lambda: warnings.simplefilter("error"),
    lambda: setattr(warnings, "showwarning", lambda *a, **k: 1 / 0),
], ids=["filter-error", "handler-raises"])
def test_failing_warning_is_an_internal_failure_and_releases_the_object(cls, install):
    g = cls(mode="max", random_seed=8)
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        install()
        with pytest.raises(BaseException) as excinfo:
            g(TABLE, 0.9)
    assert type(excinfo.value).__name__ == "InternalFailure"
    assert str(excinfo.value).startswith("Something went wrong..: ")
    assert np.isnan(g(TABLE, 0.1)).sum() == 12


# ---- another thread meets an object that is in use ----------------------------------------------

class Gate:
    """A cell whose float conversion parks the calling thread (interpreter released) until opened."""
    def __init__(self):
        self.entered, self.opened = threading.Event(), threading.Event()

    def __float__(self):
        self.entered.set()
        assert self.opened.wait(30)
        return 1.0


@pytest.mark.parametrize("make, probes", [
    (lambda: MNAR(mode="max", random_seed=1), [("call", "Already borrowed"), ("repr", "Already mutably borrowed")]),
    (lambda: MAR(mode="max", random_seed=1), [("call", "Already borrowed"), ("repr", "Already mutably borrowed")]),
    (Encoder, [("encode", "Already borrowed"), ("__setstate__", "Already borrowed"),
               ("decode", "Already mutably borrowed"), ("__getstate__", "Already mutably borrowed")]),
])
def test_other_thread_is_refused_while_a_call_runs(make, probes):
    obj, gate = make(), Gate()
    table = np.array([[gate, 2.0], [3.0, 4.0], [5.0, 6.0]], dtype=object)
    outcome = {}

    def run():
        outcome["result"] = obj.encode(table) if isinstance(obj, Encoder) else obj(table, 0.0)

    worker = threading.Thread(target=run)
    worker.start()
    assert gate.entered.wait(30)
    calls = {"call": lambda: obj(TABLE, 0.1), "repr": lambda: repr(obj), "encode": lambda: obj.encode(TABLE),
             "__setstate__": lambda: obj.__setstate__(bytes(5)), "decode": lambda: obj.decode(TABLE),
             "__getstate__": lambda: obj.__getstate__()}
    for name, message in probes:
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            calls[name]()
    gate.opened.set()
    worker.join(30)
    result = outcome["result"][0] if isinstance(obj, Encoder) else outcome["result"]
    assert result.tolist() == [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]
    # Free again once the call has returned.
    for name, _ in probes:
        calls[name]()


# ---- many threads ---------------------------------------------------------------------------------

THREADS = 8
CALLS = 30


@pytest.fixture
def fast_switching():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(previous)


def test_many_threads_on_separate_and_shared_objects(fast_switching):
    tables = [frame(t) for t in range(THREADS)]
    shared_table = frame(99)
    makers = [lambda t=t: (MNAR if t % 2 else MAR)(mode=["max", "gm", "min"][t % 3], random_seed=t)
              for t in range(THREADS)]
    # What each object gives when it is called alone, call after call.
    expected_own = [[key(g(tables[t], 0.2)) for g in [makers[t]()] for _ in range(CALLS)] for t in range(THREADS)]
    alone = MNAR(mode="max", random_seed=100)
    expected_shared = [key(alone(shared_table, 0.2)) for _ in range(THREADS * CALLS)]
    encoder_table = frame(7)
    reference = Encoder()
    encoded, categorical = reference.encode(encoder_table)
    decoded = reference.decode(encoded)

    shared, encoder = MNAR(mode="max", random_seed=100), Encoder()
    own_results = [[] for _ in range(THREADS)]
    shared_results, errors, unexpected = [], collections.Counter(), []
    start = threading.Barrier(THREADS)

    def work(t):
        g = makers[t]()
        start.wait()
        for i in range(CALLS):
            try:
                own_results[t].append(key(g(tables[t], 0.2)))
                for name, call in [("shared", lambda: shared(shared_table, 0.2)),
                                   ("repr", lambda: repr(shared)),
                                   ("encode", lambda: encoder.encode(encoder_table)),
                                   ("decode", lambda: encoder.decode(encoded))]:
                    try:
                        out = call()
                    except RuntimeError as error:
                        errors[(name, str(error))] += 1
                        continue
                    if name == "shared":
                        shared_results.append(key(out))
                    elif name == "repr":
                        assert out == "MNAR[MAX]"
                    elif name == "encode":
                        assert out[1] == categorical and out[0].equals(encoded)
                    else:
                        assert out.equals(decoded)
            except BaseException as error:  # noqa: B036 - anything else is a fault
                unexpected.append(repr(error))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not any(thread.is_alive() for thread in threads)
    assert unexpected == []
    assert own_results == expected_own
    # Successful calls on the shared object are serialised by its borrow: together they are the
    # first calls of the same object used alone, in some order.
    assert collections.Counter(shared_results) == collections.Counter(expected_shared[:len(shared_results)])
    assert set(errors) <= {("shared", "Already borrowed"), ("repr", "Already mutably borrowed"),
                           ("encode", "Already borrowed"), ("decode", "Already mutably borrowed")}
    print(f"\n{THREADS} threads x {CALLS} rounds: {len(shared_results)} shared calls succeeded, "
          f"refusals {dict(errors)}")


# ---- the first internal failure of a process --------------------------------------------------------

FIRST_FAILURES = """
import sys, threading
import numpy as np
import gapforge
from gapforge import MNAR

sys.setswitchinterval(1e-6)
table = np.array([[np.nan, 1.0], [2.0, 3.0]])  # GM on a column with a NaN: "Sample is nan"
count = 16
start = threading.Barrier(count)
seen = [None] * count

def fail(i):
    generator = MNAR(mode="gm", random_seed=0)
    start.wait()
    try:
        generator(table, 0.2)
    except BaseException as error:
        seen[i] = type(error)

threads = [threading.Thread(target=fail, args=(i,)) for i in range(count)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(60)
# Looked up only now: the lookup would make the type before the threads fail.
assert all(kind is gapforge.InternalFailure for kind in seen), seen
print("one type")
"""


def test_threads_meeting_their_first_internal_failure_at_once_share_one_type():
    """The internal-failure type is made when a process first needs it: threads that all meet their
    first internal failure at the same moment raise one and the same type, the one the module
    names."""
    done = subprocess.run([sys.executable, "-c", FIRST_FAILURES], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "one type\n"


# ---- GAPFORGE_NUM_THREADS ---------------------------------------------------------------------------

def test_thread_count_setting_never_fails_a_call():
    """Values that are no thread count fall back to the processor count, and huge ones are capped
    (a million asked for used to start threads until the process ran out): every setting gives the
    same holes, promptly."""
    script = ("import numpy as np; from gapforge import MNAR; "
              "t = np.random.default_rng(5).normal(size=(20000, 8)); "  # large enough for the pool
              "print(np.flatnonzero(np.isnan(MNAR(mode='blob', random_seed=3)(t, 0.2)))[:: 97].tolist())")
    outputs = {}
    for threads in ("1", "0", "-1", "abc", "", "1000", "1000000"):
        env = dict(os.environ, GAPFORGE_NUM_THREADS=threads)
        done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, (threads, done.stderr)
        outputs[threads] = done.stdout
    assert len(set(outputs.values())) == 1, outputs
