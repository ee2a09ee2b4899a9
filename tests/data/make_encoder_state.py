"""Writes encoder_state.pickle: an Encoder fitted on FRAME (below), pickled. The file pins the state
bytes as an earlier build wrote them; tests/test_encoder.py loads it and checks its labels and
decoded texts. Rerun only to add a new fixture beside it, never to replace this one:

    python tests/data/make_encoder_state.py
"""
import pathlib
import pickle

import numpy as np
import pandas as pd

import datashim

NAN = float("nan")

# Text columns of every kind the conversion meets: numbers before the first text (shortest
# decimals) and after it (str()), the missing markers and float NaN on both sides of it, None,
# pandas' NA, unicode beyond ASCII (and a lone surrogate, which becomes U+FFFD), texts that sort
# differently by bytes than by locale. Object columns throughout (pandas 3 would infer its string
# dtype for the texts, and None would turn NaN), so the frame is the same under every pandas.
COLUMNS = {
    "mixed": np.array([1.0, 2.5, NAN, "x", 3.0, NAN, 1e21, True, -0.0], dtype=object),
    "missing": np.array(["b", "a", "nan", "<NA>", "NaN", None, "NaT", pd.NA, "b"], dtype=object),
    "unicode": np.array(["\u00df", "stra\u00dfe", "\U0001F600", "a\u0301", "Z", "z", "10", "9",
                         "x"], dtype=object),
    "number": [0.5, 1.5, NAN, -2.0, 1e300, 0.0, 7.0, 8.0, 9.0],
    "codes": np.array([10, 9, "10", "9", 10, 2**70, "", " ", "y\ud800"], dtype=object),
}
FRAME = pd.DataFrame({name: pd.Series(values, dtype=object if name != "number" else float)
                      for name, values in COLUMNS.items()})

HERE = pathlib.Path(__file__).resolve().parent

if __name__ == "__main__":
    encoder = datashim.Encoder()
    encoder.encode(FRAME)
    (HERE / "encoder_state.pickle").write_bytes(pickle.dumps(encoder, protocol=2))
