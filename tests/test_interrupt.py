"""Ctrl-C during a long call raises KeyboardInterrupt and leaves the object usable. The workloads and
the measurement live in tests/support/interrupt_latency.py, which also prints the delays; here only the
outcome is checked: each call would run for minutes to hours, so it can end early only by noticing
the signal, and a call that never polls is caught by the script's timeout instead of hanging."""
import importlib.util
import pathlib

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parent / "support" / "interrupt_latency.py"
spec = importlib.util.spec_from_file_location("interrupt_latency", SCRIPT)
latency = importlib.util.module_from_spec(spec)
spec.loader.exec_module(latency)


@pytest.mark.parametrize("workload", [
    "MAR-iteration-limit",
    "MNAR-column-passes",
    "MNAR-min-passes",
    "MNAR-block-attempts",
    "Encoder-text-scan",
    # Large reads through each entry point, signalled while `.values` runs, while the cells are
    # scanned and labelled, and while the result is built.
    *[f"{entry}-frame@{at}" for entry in ("MNAR-text", "MAR-text", "Encoder-encode", "Encoder-decode")
      for at in (0.05, 0.4, 1.2)],
    "Encoder-getstate@0.3",
    "Encoder-setstate@0.3",
    "MNAR-float32-array@0.3",
    "MNAR-float32-array@1.5",
    "Outages-rare-fits@1.0",
])
def test_ctrl_c_stops_a_long_call(workload):
    result = latency.measure(workload)
    print(f"\n{workload}: {result}")
    assert result["outcome"] == "interrupted", result
    assert result["usable"], result


@pytest.mark.parametrize("workload", ["MNAR-blob-placement", "MNAR-blob-workers", "MNAR-large-blob",
                                      "MNAR-gm-large", "MAR-gm-large", "MAR-max-large", "MAR-min-large",
                                      "MCAR-large", "amputate-large", "Outages-large",
                                      "Ampute-large", "LogisticMNAR-large", "SelfMaskedMNAR-large",
                                      "QuantileMNAR-large"])
def test_ctrl_c_stops_work_on_the_pool_within_a_second(workload):
    """Blobs, column fits and picks run on the pool: work on the calling thread asks for signals
    itself, the caller waiting for workers asks while it waits, and work on workers stops once
    the loop is abandoned (a large GM call used to finish its remaining columns first)."""
    result = latency.measure(workload)
    print(f"\n{workload}: {result}")
    assert result["outcome"] == "interrupted", result
    assert result["delay"] < 1.0, result
    assert result["usable"], result
