"""fork: once a parent has used the worker pool, children made by os.fork() and by a multiprocessing
pool with the fork start method run the generators and the encoder and get the parent's results
for the same seeds. Each scenario runs in its own interpreter with a pool of 4 workers, under a
generous timeout: a child that hangs on the parent's pool fails the test instead of hanging it."""
import os
import subprocess
import sys
import textwrap

import pytest

COMMON = textwrap.dedent("""
    import hashlib, os, pickle, sys, threading, warnings
    import multiprocessing as mp
    import numpy as np
    import pandas as pd
    from datashim import Encoder
    from gapforge import MAR, MNAR

    warnings.simplefilter("ignore")
    TABLE = np.random.default_rng(0).normal(size=(600, 12))
    FRAME = pd.DataFrame({"n": TABLE[:, 0], "t": np.random.default_rng(1).choice(["a", "b", "c"], 600)})
    SEEDS = [0, 1, 2, 3]

    def digest(obj):
        if isinstance(obj, pd.DataFrame):
            obj = obj.to_csv().encode()
        elif isinstance(obj, np.ndarray):
            obj = obj.tobytes()
        return hashlib.sha256(obj).hexdigest()

    def run(seed):
        # Modes that use the pool: Gaussian fits, blob placement and large removals, label encoding.
        return [
            digest(MNAR(random_seed=seed)(TABLE, 0.2)),
            digest(MNAR(mode="blob", n_blobs=4, random_seed=seed)(TABLE, 0.6)),
            digest(MNAR(mode="block", random_seed=seed)(TABLE, 0.05)),
            digest(MAR(random_seed=seed)(TABLE, 0.2)),
            digest(MNAR(mode="max", random_seed=seed)(FRAME, 0.2)),
            digest(Encoder().encode(FRAME)[0]),
        ]

    def in_child(seed):
        # The child's answer through a pipe; its exit status says whether it got that far.
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                os.write(w, pickle.dumps(run(seed)))
                os._exit(0)
            except BaseException:
                os._exit(3)
        os.close(w)
        with os.fdopen(r, "rb") as pipe:
            data = pipe.read()
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        return pickle.loads(data)

    PARENT = {seed: run(seed) for seed in SEEDS}  # this starts the pool
""")

SCENARIOS = {
    "os.fork": """
        for seed in SEEDS:
            assert in_child(seed) == PARENT[seed], seed
        """,
    "fork-of-a-fork": """
        # A child that has used its own pool forks again.
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            ok = run(1) == PARENT[1] and in_child(2) == PARENT[2]
            os._exit(0 if ok else 4)
        os.close(w)
        os.close(r)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        """,
    "multiprocessing-fork-pool": """
        with mp.get_context("fork").Pool(2) as pool:
            results = pool.map(run, SEEDS * 2)
        assert results == [PARENT[s] for s in SEEDS * 2]
        """,
    "fork-while-threads-call": """
        # Other threads keep calling (and switching inside pandas) while the main thread forks.
        stop = threading.Event()
        def busy(seed):
            g = MNAR(mode="max", random_seed=seed)
            while not stop.is_set():
                g(FRAME, 0.1)
                MNAR(random_seed=seed)(TABLE, 0.1)
        sys.setswitchinterval(1e-5)
        threads = [threading.Thread(target=busy, args=(s,)) for s in (10, 11)]
        for t in threads:
            t.start()
        try:
            for seed in SEEDS * 2:
                assert in_child(seed) == PARENT[seed], seed
        finally:
            stop.set()
            for t in threads:
                t.join()
        """,
}


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_children_of_fork_get_the_parents_results(scenario):
    code = COMMON + textwrap.dedent(SCENARIOS[scenario]) + "\nprint('done')\n"
    env = dict(os.environ, GAPFORGE_NUM_THREADS="4")
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip().endswith("done")
