import struct

import numpy as np
import pytest


@pytest.fixture
def table():
    """A small float64 table with distinct values in every column."""
    rng = np.random.default_rng(0)
    return rng.normal(size=(40, 5))


def _parse_state(state):
    """Encoder state bytes of a fitted encoder as (categorical columns, label maps, text maps), the
    maps as dicts: their entries come in any order."""
    pos = 0

    def take(n):
        nonlocal pos
        pos += n
        assert pos <= len(state)
        return state[pos - n:pos]

    def count():
        return struct.unpack("<Q", take(8))[0]

    def text():
        return take(count()).decode()

    assert take(1) == b"\x01"
    columns = [count() for _ in range(count())]
    labels = {}
    for _ in range(count()):
        column, entries = count(), {}
        for _ in range(count()):
            key = text()
            entries[key] = count() if take(1) == b"\x01" else None
        labels[column] = entries
    texts = {}
    for _ in range(count()):
        column = count()
        texts[column] = {count(): text() for _ in range(count())}
    assert take(4) == bytes(4)
    return columns, labels, texts


@pytest.fixture
def parse_state():
    return _parse_state
