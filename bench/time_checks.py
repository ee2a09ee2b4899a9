"""Times what CI runs (.ci/run): the test command, then every release check, on this checkout.

    python3 bench/time_checks.py [--record bench/checks.md] [--skip-tests] [nox arguments after --]

Runs `bash scripts/run_tests.sh`, then `bash scripts/nox.sh` (every session, or those the nox
arguments name), streams their output, and prints a record: the date, the commit, the machine (its
processor, cores and memory), the load average before and during the run (sampled every 15 s),
and per step whether it passed and how long it took (nox's own figure per session). `--record FILE`
also writes the record as Markdown, which the documentation's page for developers includes: every
time it states comes from such a run, with the run's circumstances beside it. Exits with the
status of the first step that failed.

Run it on a fresh clone (`git clone . /tmp/fresh && cd /tmp/fresh && python3 bench/time_checks.py`)
to measure what CI pays, installs included.
"""
from __future__ import annotations

import argparse
import datetime
import os
import platform
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
STARTED = re.compile(r"nox > Running session (\S+)")
ENDED = re.compile(r"nox > Session (\S+) (was successful|failed|skipped|aborted|interrupted)")


def machine() -> str:
    cpu = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    memory = ""
    try:
        kb = int(re.search(r"MemTotal:\s+(\d+)", Path("/proc/meminfo").read_text()).group(1))
        memory = f", {kb / 2**20:.0f} GiB"
    except (OSError, AttributeError):
        pass
    return f"{cpu}, {os.cpu_count()} cores{memory}, {platform.system()} {platform.release()}"


def commit() -> str:
    try:
        sha = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True,
                             text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=ROOT,
                               capture_output=True, text=True, check=True).stdout.strip()
        return sha + (" with uncommitted changes" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown (not a git checkout)"


class LoadSampler(threading.Thread):
    """The 1-minute load average every `every` seconds while a run goes on."""

    def __init__(self, every: float = 15.0):
        super().__init__(daemon=True)
        self.every, self.samples, self._stop_event = every, [], threading.Event()

    def run(self):
        while not self._stop_event.wait(self.every):
            self.samples.append(os.getloadavg()[0])

    def stop(self) -> str:
        self._stop_event.set()
        if not self.samples:
            return "n/a"
        return f"{min(self.samples):.1f} to {max(self.samples):.1f} (mean {sum(self.samples) / len(self.samples):.1f})"


def minutes(seconds: float) -> str:
    whole = round(seconds)
    return f"{whole // 60} min {whole % 60} s" if whole >= 60 else f"{whole} s"


def run_step(command: list[str]) -> tuple[int, float, list[tuple[float, str]]]:
    """Runs a command with its output streamed through; returns its status, its duration and its
    lines, each with the moment it arrived."""
    started = time.monotonic()
    lines = []
    with subprocess.Popen(command, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, bufsize=1) as process:
        for line in process.stdout:
            sys.stdout.write(line)
            lines.append((time.monotonic(), line.rstrip("\n")))
        status = process.wait()
    return status, time.monotonic() - started, lines


def sessions_of(lines: list[tuple[float, str]]) -> list[tuple[str, str, str]]:
    """(session, result, duration) for each session nox ran, in its order: from the moment nox
    announced it to the moment it reported its result."""
    begun, found = {}, []
    for moment, line in lines:
        if m := STARTED.search(line):
            begun[m.group(1)] = moment
        elif (m := ENDED.search(line)) and m.group(1) in begun:
            result = "passed" if m.group(2) == "was successful" else m.group(2)
            found.append((m.group(1), result, minutes(moment - begun.pop(m.group(1)))))
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--record", type=Path, help="also write the record as Markdown to this file")
    parser.add_argument("--skip-tests", action="store_true", help="time the release checks only")
    parser.add_argument("nox_args", nargs="*", help="arguments for nox (after --), e.g. -s docs")
    args = parser.parse_args()

    header = (f"Measured {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC at commit "
              f"{commit()}, on {machine()}; load average {os.getloadavg()[0]:.1f} at the start")
    sampler = LoadSampler()
    sampler.start()
    rows, first_failure = [], 0
    if not args.skip_tests:
        status, seconds, _ = run_step(["bash", "scripts/run_tests.sh"])
        rows.append(("test command (`bash scripts/run_tests.sh`)", "passed" if status == 0 else "failed",
                     minutes(seconds)))
        first_failure = first_failure or status
    status, seconds, lines = run_step(["bash", "scripts/nox.sh", *args.nox_args])
    rows += [(f"`{name}`", result, duration) for name, result, duration in sessions_of(lines)]
    rows.append(("release checks in all (`bash scripts/nox.sh`)", "passed" if status == 0 else "failed",
                 minutes(seconds)))
    first_failure = first_failure or status
    load = sampler.stop()

    record = [f"{header}, {load} during the run.", "", "| step | result | time |", "|---|---|---|"]
    record += [f"| {step} | {result} | {duration} |" for step, result, duration in rows]
    text = "\n".join(record) + "\n"
    print("\n" + text)
    if args.record:
        args.record.write_text(text, encoding="utf-8")
    return first_failure


if __name__ == "__main__":
    sys.exit(main())
