"""The gapforge module surface: classes, constructor rules, reprs, warnings and errors."""
import inspect
import warnings
import weakref

import numpy as np
import pytest

import gapforge
from gapforge import MAR, MNAR


def test_module_surface():
    assert gapforge.__all__ == ["MNAR", "MAR"]
    for cls in (MAR, MNAR):
        assert cls.__module__ == "gapforge"
        assert cls.__doc__ in ("", None)
        assert cls.__name__ == cls.__qualname__
    assert MAR.__text_signature__ == (
        '(mean=None, variance=None, max_missing_per_column=..., mode="GM", random_seed=None)')
    assert list(inspect.signature(MNAR).parameters) == [
        "mean", "variance", "block_size", "n_blobs", "max_missing_per_column", "mode", "random_seed"]


@pytest.mark.parametrize("cls", [MAR, MNAR])
def test_instances_are_closed(cls):
    obj = cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        obj.__dict__
    with pytest.raises(AttributeError):
        obj.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)


@pytest.mark.parametrize("make, text", [
    (lambda: MAR(), "MAR[0.5]"),
    (lambda: MAR(mean=0.25), "MAR[0.25]"),
    (lambda: MAR(mean=1e23), "MAR[1" + "0" * 23 + "]"),
    (lambda: MAR(mean=1e-7), "MAR[0.0000001]"),
    (lambda: MAR(mean=float("nan")), "MAR[NaN]"),
    (lambda: MAR(mean=float("-inf")), "MAR[-inf]"),
    (lambda: MAR(mean=-0.0), "MAR[-0]"),
    (lambda: MAR(mode="max"), "MAR[MAX]"),
    (lambda: MAR(mode="MIN"), "MAR[MIN]"),
    (lambda: MNAR(), "MNAR[0.5]"),
    (lambda: MNAR(mode="gm", mean=0.2), "MNAR[0.2]"),
    (lambda: MNAR(mode="Max"), "MNAR[MAX]"),
    (lambda: MNAR(mode="blob"), "MNAR[Blobs(3)]"),
    (lambda: MNAR(mode="blob", n_blobs=0), "MNAR[Blobs(0)]"),
    (lambda: MNAR(mode="blob", n_blobs=4294967295), "MNAR[Blobs(4294967295)]"),
    (lambda: MNAR(mode="BLOCK"), "MNAR[Blocks(0.5, 0.5)]"),
    (lambda: MNAR(mode="block", block_size=(1, 2)), "MNAR[Blocks(1, 2)]"),
    (lambda: MNAR(mode="block", block_size=(0.1, 0.9)), "MNAR[Blocks(0.1, 0.9)]"),
    (lambda: MNAR(mode="bloc\u212a"), "MNAR[Blocks(0.5, 0.5)]"),  # Kelvin sign
    (lambda: MAR(0.5, 0.1, 0.8, "gm", 42), "MAR[0.5]"),
    (lambda: MAR(mean=None, variance=None, random_seed=None), "MAR[0.5]"),
    (lambda: MAR(random_seed=2**64 - 1), "MAR[0.5]"),
])
def test_repr(make, text):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        obj = make()
    assert repr(obj) == text
    assert str(obj) == text


MEAN = "Mean/variance passed without passing a mode that supports it!"
BLOCK = "Block size passed without passing a mode that supports it!"
BLOBS = "Number of Blobs passed without passing a mode that supports it!"


@pytest.mark.parametrize("make, expected, text", [
    (lambda: MAR(mode="Max", mean=0.3), [MEAN], "MAR[MAX]"),
    (lambda: MAR(mode="max", variance=0.0), [MEAN], "MAR[MAX]"),
    (lambda: MNAR(mode="max", n_blobs=3), [BLOBS], "MNAR[MAX]"),
    (lambda: MNAR(mode="gm", block_size=(1, 1), n_blobs=2), [BLOCK, BLOBS], "MNAR[0.5]"),
    (lambda: MNAR(mode="min", mean=1, block_size=(1, 1), n_blobs=1), [MEAN, BLOCK, BLOBS], "MNAR[MIN]"),
    (lambda: MNAR(mode="block", n_blobs=5), [BLOBS], "MNAR[Blocks(0.5, 0.5)]"),
    (lambda: MNAR(mode="blob", block_size=(1, 1)), [BLOCK], "MNAR[Blobs(3)]"),
    (lambda: MNAR(mode="blob", mean=1, variance=2), [MEAN], "MNAR[Blobs(3)]"),
    (lambda: MNAR(mode="gm", mean=0.2), [], "MNAR[0.2]"),
])
def test_construction_warnings(make, expected, text):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        obj = make()
    assert [str(w.message) for w in caught] == expected
    assert all(w.category is UserWarning for w in caught)
    assert repr(obj) == text


def test_warning_is_attributed_to_the_callers_line():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = inspect.currentframe().f_lineno + 1
        MAR(mode="max", mean=1.0)
    assert caught[0].filename == __file__
    assert caught[0].lineno == line


ALLOWED = '(Alloed: ["GM", "MAX", "MIN", "BLOCK", "BLOB"])'


@pytest.mark.parametrize("make, exc, message, note", [
    (lambda: MAR(mode="Foo"), ValueError, "Unknown mode parameter: Foo " + ALLOWED, None),
    (lambda: MAR(mode="xyz"), ValueError, "Unknown mode parameter: xyz " + ALLOWED, None),
    (lambda: MNAR(mode="Blocks"), ValueError, "Unknown mode parameter: Blocks " + ALLOWED, None),
    (lambda: MNAR(mode="gm "), ValueError, "Unknown mode parameter: gm  " + ALLOWED, None),
    (lambda: MNAR(mode=""), ValueError, "Unknown mode parameter:  " + ALLOWED, None),
    (lambda: MNAR(mode="blobs"), ValueError, "Unknown mode parameter: blobs " + ALLOWED, None),
    (lambda: MAR(mode="a\x00b"), ValueError, "Unknown mode parameter: a\x00b " + ALLOWED, None),
    (lambda: MAR(mode="blob"), ValueError, "Mode BLOB not supported for MAR yet.", None),
    (lambda: MAR(mode="Block"), ValueError, "Mode BLOCK not supported for MAR yet.", None),
    (lambda: MAR(mean="a"), TypeError, None, "while processing 'mean'"),
    (lambda: MAR(variance=[1]), TypeError, None, "while processing 'variance'"),
    (lambda: MAR(max_missing_per_column=None), TypeError, None, "while processing 'max_missing_per_column'"),
    (lambda: MAR(mode=None), TypeError, None, "while processing 'mode'"),
    (lambda: MAR(mode=b"gm"), TypeError, None, "while processing 'mode'"),
    (lambda: MNAR(n_blobs=-1), OverflowError, None, "while processing 'n_blobs'"),
    (lambda: MNAR(n_blobs=2**32), OverflowError, None, "while processing 'n_blobs'"),
    (lambda: MNAR(n_blobs=1.5), TypeError, None, "while processing 'n_blobs'"),
    (lambda: MAR(random_seed=-1), OverflowError, None, "while processing 'random_seed'"),
    (lambda: MAR(random_seed=2**64), OverflowError, None, "while processing 'random_seed'"),
    (lambda: MAR(random_seed="1"), TypeError, None, "while processing 'random_seed'"),
    (lambda: MNAR(block_size=[1, 2]), TypeError, None, "while processing 'block_size'"),
    (lambda: MNAR(block_size=(1, 2, 3)), ValueError, None, "while processing 'block_size'"),
    (lambda: MNAR(block_size=(1, "x")), TypeError, None, "while processing 'block_size'"),
    (lambda: MNAR(1, 2, 3, 4, 5, 6, 7, 8), TypeError,
     "MNAR.__new__() takes from 0 to 7 positional arguments but 8 were given", None),
    (lambda: MAR(0.5, 0.1, 0.8, "gm", 42, 1), TypeError,
     "MAR.__new__() takes from 0 to 5 positional arguments but 6 were given", None),
    (lambda: MAR(block_size=(1, 1)), TypeError,
     "MAR.__new__() got an unexpected keyword argument 'block_size'", None),
    (lambda: MAR(0.1, mean=0.2), TypeError, "MAR.__new__() got multiple values for argument 'mean'", None),
])
def test_construction_errors(make, exc, message, note):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(exc) as info:
            make()
    if message is not None:
        assert str(info.value) == message
    if note is not None:
        assert note in getattr(info.value, "__notes__", [])
    # Conversion and mode errors end construction before any warning.
    if exc is not ValueError or "Unknown" in (message or ""):
        assert caught == []


def test_mar_spatial_mode_warns_before_failing():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match=r"^Mode BLOCK not supported for MAR yet\.$"):
            MAR(mode="block", mean=1)
    assert [str(w.message) for w in caught] == [MEAN]


def test_failed_warning_is_an_internal_failure():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(BaseException) as info:
            try:
                MAR(mode="max", mean=1.0)
            except Exception:  # must not catch it
                pytest.fail("the internal failure was caught as an Exception")
    assert not isinstance(info.value, Exception)
    assert str(info.value).startswith("Something went wrong..")
    assert "UserWarning" in str(info.value)


@pytest.mark.parametrize("call, message", [
    (lambda g, d: g(d), "MAR.__call__() missing 1 required positional argument: 'missing_rate'"),
    (lambda g, d: g(), "MAR.__call__() missing 2 required positional arguments: 'data' and 'missing_rate'"),
    (lambda g, d: g(d, 0.1, 3), "MAR.__call__() takes 2 positional arguments but 3 were given"),
    (lambda g, d: g(d, rate=0.1), "MAR.__call__() got an unexpected keyword argument 'rate'"),
    (lambda g, d: g(d, 0.1, data=d), "MAR.__call__() got multiple values for argument 'data'"),
])
def test_call_binding_errors(call, message, table):
    with pytest.raises(TypeError) as info:
        call(MAR(random_seed=1), table)
    assert str(info.value) == message


def test_call_converts_missing_rate_before_data():
    with pytest.raises(TypeError) as info:
        MNAR()(object(), None)
    assert "while processing 'missing_rate'" in info.value.__notes__


def test_call_accepts_keywords(table):
    out = MNAR(mode="max", random_seed=3)(data=table, missing_rate=0.1)
    assert np.isnan(out).sum() == int(np.ceil(0.1 * table.size))


def test_seeds():
    data = np.random.default_rng(5).normal(size=(50, 4))
    first, second = MNAR(mode="max", random_seed=42), MNAR(mode="max", random_seed=42)
    a, b = np.isnan(first(data, 0.3)), np.isnan(second(data, 0.3))
    np.testing.assert_array_equal(a, b)
    assert not np.array_equal(a, np.isnan(first(data, 0.3)))  # the stream continues
    zero, one = (np.isnan(MNAR(mode="max", random_seed=s)(data, 0.3)) for s in (0, 1))
    assert not np.array_equal(zero, one)
    x, y = (np.isnan(MNAR(mode="max")(data, 0.3)) for _ in range(2))
    assert not np.array_equal(x, y)
