import numpy as np
import pytest


@pytest.fixture
def table():
    """A small float64 table with distinct values in every column."""
    rng = np.random.default_rng(0)
    return rng.normal(size=(40, 5))
