"""Writes the seed corpus of the state-reader fuzz target into fuzz/corpus/.

Real states come from datashim.Encoder (so the build must be importable); the rest are written by
hand: the empty state, the worked example of the documentation, and one input per reader error.
Run from anywhere: python3 fuzz/make_corpus.py
"""
import pathlib
import struct

import numpy as np
import pandas as pd

from datashim import Encoder

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"


def u64(*values):
    return b"".join(struct.pack("<Q", v) for v in values)


def text(raw):
    raw = raw.encode() if isinstance(raw, str) else raw
    return u64(len(raw)) + raw


def state_of(table):
    enc = Encoder()
    enc.encode(table)
    return enc.__getstate__()


def seeds():
    worked = (b"\x01" + u64(1, 1) + u64(1, 1, 2) + text("a") + b"\x01" + u64(0) + text("nan") + b"\x00"
              + u64(1, 1, 1, 0) + text("a") + bytes(4))
    assert len(worked) == 116
    yield "empty", bytes(5)
    yield "worked_example", worked
    yield "worked_example_trailing", worked + b"\xff" * 7

    rng = np.random.default_rng(0)
    words = ["alpha", "beta", "γάμμα", "δ", "日本", "🙂", "nan", "NaN", "<NA>", "", "x" * 40]
    many_columns = pd.DataFrame({f"c{c}": rng.choice(words, size=30) for c in range(24)})
    yield "many_columns", state_of(many_columns)
    many_texts = np.array([[f"t{i}", str(i * 7 % 13), "ü" * (i % 5)] for i in range(300)], dtype=object)
    yield "many_texts", state_of(many_texts)
    mixed = np.array([[1.0, "a", 2], [2.5, None, 3], [float("nan"), "b", 4]], dtype=object)
    yield "mixed", state_of(mixed)

    # One input per reader error, so that every message path starts covered.
    yield "cut_short", worked[:57]
    yield "bad_presence_tag", b"\x02" + bytes(4)
    yield "bad_label_tag", worked[:50] + b"\x07" + worked[51:]
    yield "bad_variant", b"\x00\x01\x00\x00\x00"
    yield "invalid_utf8", b"\x01" + u64(0, 1, 0, 1) + text(b"\xe2\x28\xa1") + b"\x00" + u64(0) + bytes(4)
    yield "incomplete_utf8", b"\x01" + u64(0, 0, 1, 3, 1, 9) + text(b"ab\xf0\x9f") + bytes(4)
    yield "huge_count", b"\x01" + u64(2**64 - 1)
    yield "duplicate_keys", (b"\x01" + u64(0, 1, 4, 2) + text("k") + b"\x01" + u64(1) + text("k") + b"\x00"
                             + u64(1, 4, 2, 5) + text("v") + u64(5) + text("w") + bytes(4))


def main():
    CORPUS.mkdir(exist_ok=True)
    for name, data in seeds():
        (CORPUS / name).write_bytes(data)
    print(f"wrote {len(list(CORPUS.iterdir()))} seeds to {CORPUS}")


if __name__ == "__main__":
    main()
