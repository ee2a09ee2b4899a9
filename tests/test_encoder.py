"""datashim.Encoder: construction, encode/decode, exclusion between calls, pickling and the state
bytes (the documented layout and every way a malformed state is refused)."""
import copy
import gc
import importlib.util
import inspect
import math
import pathlib
import pickle
import struct

import numpy as np
import pandas as pd
import pytest

import datashim
from datashim import Encoder

NAN = float("nan")
FIVE_ZEROS = bytes(5)


def u64(*values):
    return b"".join(struct.pack("<Q", v) for v in values)


def text(s):
    raw = s if isinstance(s, bytes) else s.encode()
    return u64(len(raw)) + raw


def assert_internal_failure(excinfo):
    assert type(excinfo.value).__name__ == "InternalFailure"
    assert not isinstance(excinfo.value, Exception)


# ---- the module and the class -------------------------------------------------------------------

def test_module_and_class_surface():
    assert [n for n in vars(datashim) if not n.startswith("__")] == ["Encoder"]
    assert datashim.__doc__ == "A Python module written in C++."
    assert Encoder.__module__ == "datashim" and Encoder.__qualname__ == "Encoder"
    assert Encoder.__text_signature__ == "(encoding=None)"
    assert str(inspect.signature(Encoder)) == "(encoding=None)"
    for name, params in [("encode", "(self, /, obj)"), ("decode", "(self, /, obj)"),
                         ("__getstate__", "(self, /)"), ("__setstate__", "(self, /, state)")]:
        assert str(inspect.signature(getattr(Encoder, name))) == params
    assert gc.is_tracked(Encoder())


@pytest.mark.parametrize("make", [
    lambda: Encoder(), lambda: Encoder(None), lambda: Encoder("label"), lambda: Encoder(encoding="label"),
    lambda: Encoder(encoding=None),
])
def test_constructions_that_give_the_label_encoder(make):
    enc = make()
    assert enc.__getstate__() == FIVE_ZEROS
    out, categorical = enc.encode(np.array([["b"], ["a"]], dtype=object))
    assert categorical == [0] and out.tolist() == [[1.0], [0.0]]


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("2",), {}, ValueError, "2 is not a supported encoding strategy for strings!"),
    (("Label",), {}, ValueError, "Label is not a supported encoding strategy for strings!"),
    (("",), {}, ValueError, " is not a supported encoding strategy for strings!"),
    ((2,), {}, TypeError, None),
    ((b"label",), {}, TypeError, None),
    (("label", 1), {}, TypeError, "Encoder.__new__() takes from 0 to 1 positional arguments but 2 were given"),
    ((), {"strategy": "label"}, TypeError, "Encoder.__new__() got an unexpected keyword argument 'strategy'"),
    (("label",), {"encoding": "label"}, TypeError, "Encoder.__new__() got multiple values for argument 'encoding'"),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error) as excinfo:
        Encoder(*args, **kwargs)
    if message is not None:
        assert str(excinfo.value) == message
    else:
        assert "while processing 'encoding'" in getattr(excinfo.value, "__notes__", [])


@pytest.mark.parametrize("call, message", [
    (lambda e: e.encode(), "Encoder.encode() missing 1 required positional argument: 'obj'"),
    (lambda e: e.decode(), "Encoder.decode() missing 1 required positional argument: 'obj'"),
    (lambda e: e.encode(np.zeros((1, 1)), 2), "Encoder.encode() takes 1 positional argument but 2 were given"),
    (lambda e: e.decode(table=1), "Encoder.decode() got an unexpected keyword argument 'table'"),
    (lambda e: e.__setstate__(), "Encoder.__setstate__() missing 1 required positional argument: 'state'"),
])
def test_method_argument_errors(call, message):
    with pytest.raises(TypeError) as excinfo:
        call(Encoder())
    assert str(excinfo.value) == message


@pytest.mark.parametrize("state", [bytearray(5), memoryview(bytes(5)), "abcde", None])
def test_setstate_takes_bytes_only(state):
    with pytest.raises(TypeError) as excinfo:
        Encoder().__setstate__(state)
    assert "while processing 'state'" in excinfo.value.__notes__


def test_getstate_takes_no_arguments():
    with pytest.raises(TypeError):
        Encoder().__getstate__(1)


# ---- encode and decode --------------------------------------------------------------------------

def test_encode_and_decode_a_dataframe():
    frame = pd.DataFrame({"n": [1.5, 2.5, 3.5], "t": ["b", "a", "b"]})
    enc = Encoder()
    out, categorical = enc.encode(obj=frame)
    assert categorical == [1]
    assert list(out.dtypes) == [np.float64, np.float64]
    assert out["t"].tolist() == [1.0, 0.0, 1.0] and out["n"].tolist() == [1.5, 2.5, 3.5]

    out.loc[1, "t"] = NAN
    back = enc.decode(out)
    assert back["t"].dtype == object and back["t"].tolist() == ["b", None, "b"]
    assert back["n"].tolist() == [1.5, 2.5, 3.5]


@pytest.mark.parametrize("rows, columns", [
    ([["u", 1.0], ["v", 2.0]], ["a", "a"]),
    ([["u", "x"], ["v", "y"]], ["a", "a"]),
    ([["u", 1.0, "p"], ["v", 2.0, "q"]], ["a", "b", "a"]),
    ([[1.0, "p", "q", 2.0]], [0, 0, 0, 1]),
])
def test_repeated_labels_encode_and_decode_column_by_column(rows, columns):
    frame = pd.DataFrame(rows, columns=columns)
    enc = Encoder()
    out, categorical = enc.encode(frame)
    assert categorical == [c for c, v in enumerate(rows[0]) if isinstance(v, str)]
    assert list(out.columns) == [str(c) for c in columns]
    back = enc.decode(out)
    assert list(back.columns) == [str(c) for c in columns] and back.values.tolist() == rows
    assert all(back.iloc[:, c].dtype == object for c in categorical)


def test_encoding_a_float64_array_clears_the_fitted_state():
    enc = Encoder()
    enc.encode(np.array([["x"]], dtype=object))
    table = np.array([[0.0, 1.0]])
    out, categorical = enc.encode(table)
    assert categorical is None and out.dtype == np.float64 and np.array_equal(out, table)
    assert out is not table
    assert enc.__getstate__() == FIVE_ZEROS
    assert enc.decode(table).dtype == np.float64


@pytest.mark.parametrize("table", [np.array([[0.0, 1.0]]), pd.DataFrame({"a": [0.0], "b": [1.0]})])
def test_decode_without_fitted_state_returns_numbers(table):
    out = Encoder().decode(table)
    assert type(out) is type(table)
    assert np.array_equal(np.asarray(out, dtype=float), np.asarray(table, dtype=float))


def test_failed_encode_keeps_the_fitted_state(capsys):
    enc = Encoder()
    enc.encode(np.array([["x", "y"]], dtype=object))
    before = enc.__getstate__()
    with pytest.raises(TypeError):
        enc.encode([["x"]])
    assert capsys.readouterr().out == "list\n"
    assert enc.__getstate__() == before


def test_decode_with_columns_beyond_the_table_is_an_internal_failure():
    enc = Encoder()
    enc.encode(pd.DataFrame({"a": [1.0], "b": [2.0], "c": [3.0], "d": [4.0], "e": ["t"]}))
    for narrow in (np.zeros((2, 3)), pd.DataFrame(np.zeros((2, 3)), columns=["a", "b", "c"])):
        with pytest.raises(BaseException) as excinfo:
            enc.decode(narrow)
        assert_internal_failure(excinfo)
    # With no rows no cell is decoded, so nothing is out of range for an array.
    assert enc.decode(np.zeros((0, 3))).shape == (0, 3)
    # The encoder stays usable.
    assert enc.decode(np.zeros((1, 5)))[0, 4] == "t"


def test_categorical_column_without_text_map_is_an_internal_failure():
    enc = Encoder()
    enc.__setstate__(b"\x01" + u64(1, 0) + u64(0) + u64(0) + bytes(4))
    with pytest.raises(BaseException) as excinfo:
        enc.decode(np.zeros((1, 1)))
    assert_internal_failure(excinfo)


def test_calls_exclude_each_other_on_one_encoder():
    """A cell's float conversion runs while the encoder is held; it calls back into the encoder."""
    enc = Encoder()
    seen = []

    class Reentrant:
        def __init__(self, action):
            self.action = action

        def __float__(self):
            try:
                self.action()
                seen.append("ok")
            except RuntimeError as error:
                seen.append(str(error))
            return 1.0

    table = lambda action: np.array([[Reentrant(action)]], dtype=object)
    probe = np.zeros((1, 1))
    # encode holds the encoder exclusively.
    enc.encode(table(lambda: enc.decode(probe)))
    enc.encode(table(lambda: enc.__getstate__()))
    enc.encode(table(lambda: enc.encode(probe)))
    enc.encode(table(lambda: enc.__setstate__(FIVE_ZEROS)))
    # decode shares it: other shared calls pass, exclusive ones do not.
    enc.decode(table(lambda: enc.decode(probe)))
    enc.decode(table(lambda: enc.__getstate__()))
    enc.decode(table(lambda: enc.encode(probe)))
    enc.decode(table(lambda: enc.__setstate__(FIVE_ZEROS)))
    assert seen == ["Already mutably borrowed", "Already mutably borrowed", "Already borrowed",
                    "Already borrowed", "ok", "ok", "Already borrowed", "Already borrowed"]
    enc.encode(probe)  # every borrow was released


# ---- state bytes --------------------------------------------------------------------------------

EXAMPLE_HEAD = b"\x01" + u64(1, 1) + u64(1, 1, 2)
EXAMPLE_A = text("a") + b"\x01" + u64(0)
EXAMPLE_NAN = text("nan") + b"\x00"
EXAMPLE_TAIL = u64(1, 1, 1, 0) + text("a") + bytes(4)
EXAMPLES = [EXAMPLE_HEAD + EXAMPLE_A + EXAMPLE_NAN + EXAMPLE_TAIL,
            EXAMPLE_HEAD + EXAMPLE_NAN + EXAMPLE_A + EXAMPLE_TAIL]


def fitted_example():
    enc = Encoder()
    enc.encode(np.array([[1.0, "a"], [2.0, "nan"]], dtype=object))
    return enc


def test_the_worked_example_state():
    state = fitted_example().__getstate__()
    assert len(state) == 116 and state in EXAMPLES
    for example in EXAMPLES:
        enc = Encoder()
        assert enc.__setstate__(example) is None
        assert enc.decode(np.array([[5.0, 0.0], [6.0, NAN]])).tolist() == [[5.0, "a"], [6.0, "NaN"]]


def test_five_zero_bytes_mean_no_fitted_state():
    enc = fitted_example()
    enc.__setstate__(FIVE_ZEROS)
    assert enc.__getstate__() == FIVE_ZEROS
    assert enc.decode(np.array([[1.0, 0.0]])).dtype == np.float64


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip_decodes_alike(protocol):
    enc = Encoder()
    frame = pd.DataFrame({"x": ["p", "\u00e9", "q", "nan"], "y": [1.0, 2.0, 3.0, 4.0], "z": ["k", "l", "k", "m"]})
    labels, _ = enc.encode(frame)
    clone = pickle.loads(pickle.dumps(enc, protocol=protocol))
    assert type(clone) is Encoder
    pd.testing.assert_frame_equal(clone.decode(labels), enc.decode(labels))
    assert clone.decode(labels)["x"].tolist() == ["p", "\u00e9", "q", None]
    pd.testing.assert_frame_equal(copy.deepcopy(enc).decode(labels), enc.decode(labels))


@pytest.mark.parametrize("state, cause", [
    (b"", "io error: unexpected end of file"),
    (b"\x00\x00\x00", "io error: unexpected end of file"),
    (b"\x02", "tag for enum is not valid, found 2"),
    (b"\x00\x01\x00\x00\x00", "invalid value: integer `1`, expected variant index 0 <= i < 1"),
    (b"\x00\xff\xff\xff\xff", "invalid value: integer `4294967295`, expected variant index 0 <= i < 1"),
    (b"\x01" + u64(0, 1, 0, 1) + text("a") + b"\x07", "tag for enum is not valid, found 7"),
    (b"\x01" + u64(0, 1, 0, 1) + text(b"\xc3(") + b"\x00",
     "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\x01" + u64(0, 1, 0, 1) + text(b"ab\xe2\x82(") + b"\x00",
     "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 2"),
    (b"\x01" + u64(0, 0, 1, 0, 1, 0) + text(b"x\xf0\x9f\x98"),
     "string is not valid utf8: incomplete utf-8 byte sequence from index 1"),
    (b"\x01" + u64(0, 0, 1, 0, 1, 0) + text(b"\xed\xa0\x80"),
     "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\x01" + u64(2**62, 0), "io error: unexpected end of file"),
    (b"\x01" + u64(0, 2**63), "io error: unexpected end of file"),
    (b"\x01" + u64(0, 1, 0, 2**64 - 1), "io error: unexpected end of file"),
    (b"\x01" + u64(0, 1, 0, 1, 2**64 - 1) + b"abc", "io error: unexpected end of file"),
    (b"\x01" + u64(0, 0, 2**62), "io error: unexpected end of file"),
])
def test_malformed_states_are_refused_and_change_nothing(state, cause):
    enc = fitted_example()
    before = enc.__getstate__()
    with pytest.raises(ValueError) as excinfo:
        enc.__setstate__(state)
    assert str(excinfo.value) == "failed to unpickle Plugfill: " + cause
    assert enc.__getstate__() == before


def test_every_truncation_of_a_valid_state_is_end_of_file():
    enc = Encoder()
    enc.encode(pd.DataFrame({"a": ["x", "\u00e9\u00e9", "nan"], "b": [1.0, 2.0, 3.0], "c": ["k", "k", "m"]}))
    for state in [enc.__getstate__(), *EXAMPLES, FIVE_ZEROS]:
        for cut in range(len(state)):
            with pytest.raises(ValueError) as excinfo:
                Encoder().__setstate__(state[:cut])
            assert str(excinfo.value) == "failed to unpickle Plugfill: io error: unexpected end of file"


def test_trailing_bytes_and_repeated_keys_are_accepted():
    enc = Encoder()
    enc.__setstate__(EXAMPLES[0] + b"more bytes")
    assert enc.decode(np.array([[0.0, 0.0]]))[0, 1] == "a"
    # The text map names label 0 twice: the later entry wins.
    enc.__setstate__(b"\x01" + u64(1, 0) + u64(0) + u64(1, 0, 2, 0) + text("old") + u64(0) + text("new") + bytes(4))
    assert enc.decode(np.array([[0.0]])).tolist() == [["new"]]


def test_subclass_of_bytes_is_a_state():
    class Payload(bytes):
        pass

    enc = fitted_example()
    enc.__setstate__(Payload(FIVE_ZEROS))
    assert enc.__getstate__() == FIVE_ZEROS


# ---- a pickle written by an earlier build -------------------------------------------------------

DATA = pathlib.Path(__file__).resolve().parent / "data"
_maker = importlib.util.spec_from_file_location("make_encoder_state", DATA / "make_encoder_state.py")
made = importlib.util.module_from_spec(_maker)
_maker.loader.exec_module(made)


# What the pickled encoder decodes each column's labels 0, 1, ... to (the frame's texts in byte order,
# numbers before a column's first text in shortest form, after it by str()), the missing texts its
# label maps hold without a label, and the labels of the frame's cells.
EARLIER_TEXTS = {
    0: ["-0.0", "1", "1e+21", "2.5", "3.0", "True", "x"],
    1: ["None", "a", "b"],
    2: ["10", "9", "Z", "a\u0301", "stra\u00dfe", "x", "z", "\u00df", "\U0001F600"],
    4: ["", " ", "10", str(2**70), "9", "y\ufffd"],
}
EARLIER_MISSING = {0: {"NaN", "nan"}, 1: {"<NA>", "NaN", "NaT", "nan"}, 2: set(), 4: set()}
EARLIER_LABELS = {
    "mixed": [1, 3, NAN, 6, 4, NAN, 2, 5, 0],
    "missing": [2, 1, NAN, NAN, NAN, 0, NAN, NAN, 2],
    "unicode": [7, 4, 8, 3, 2, 6, 0, 1, 5],
    "codes": [2, 4, 2, 4, 2, 3, 0, 1, 5],
}


def test_a_pickle_of_an_earlier_build_loads_and_decodes_alike(parse_state):
    enc = pickle.loads((DATA / "encoder_state.pickle").read_bytes())
    columns, label_maps, text_maps = parse_state(enc.__getstate__())
    assert columns == [0, 1, 2, 4]
    for c, texts in EARLIER_TEXTS.items():
        assert text_maps[c] == dict(enumerate(texts))
        assert label_maps[c] == {**{t: i for i, t in enumerate(texts)}, **dict.fromkeys(EARLIER_MISSING[c])}
    # The same frame encodes today to the labels it had then, and to the same state.
    labels, categorical = Encoder().encode(made.FRAME)
    assert categorical == columns
    for name, expected in EARLIER_LABELS.items():
        assert np.array_equal(labels[name].to_numpy(), np.array(expected, dtype=float), equal_nan=True)
    assert np.array_equal(labels["number"], made.FRAME["number"], equal_nan=True)
    again = Encoder()
    again.encode(made.FRAME)
    assert parse_state(again.__getstate__()) == (columns, label_maps, text_maps)
    # Decoding with the loaded state gives the texts back, None where one was missing.
    back = enc.decode(labels)
    for name, c in (("mixed", 0), ("missing", 1), ("unicode", 2), ("codes", 4)):
        assert back[name].tolist() == [None if math.isnan(v) else EARLIER_TEXTS[c][int(v)]
                                       for v in EARLIER_LABELS[name]]
