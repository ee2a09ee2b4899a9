"""Reference counts and leaks: many calls on small inputs, through every entry point and through
the error paths, leave every input object's reference count as it was and grow neither the live
Python objects nor the C++ heap. The workloads live in tests/support/leak_check.py, which runs them
10,000 times and prints the figures; here they run just often enough to show a leak of one
reference per call: a count that moves, or an object that is never freed and so grows every window
by its number of calls."""
import importlib.util
import pathlib

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parent / "support" / "leak_check.py"
spec = importlib.util.spec_from_file_location("leak_check", SCRIPT)
leak_check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(leak_check)

CALLS = 200  # four windows of 50 calls, after leak_check.WARM_UP calls
WORKLOADS = list(leak_check.workloads(leak_check.inputs()[0]))


@pytest.mark.parametrize("workload", WORKLOADS)
def test_no_reference_or_memory_leaks(workload):
    [result] = leak_check.run(CALLS, [workload])
    assert result["refcounts_moved"] == {}
    # A leak of one Python object or one heap block per call grows every window by at least its
    # number of calls; what the interpreter and pandas cache and prune leaves some window flat.
    window = CALLS // leak_check.WINDOWS
    assert min(result["py_block_windows"]) < window // 2, result
    if result["heap_windows"]:  # glibc: a leaked block is at least 32 bytes
        assert min(result["heap_windows"]) < 16 * window, result
