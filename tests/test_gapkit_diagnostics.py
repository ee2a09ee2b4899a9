"""gapkit.little_test against a plain row-by-row implementation, its verdict on MCAR and MNAR holes,
and the table of missingness patterns (patterns)."""

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

from gapforge import MAR, MNAR  # noqa: E402
from gapkit import MCAR, little_test, patterns  # noqa: E402


def correlated(rows, columns, seed):
    rng = np.random.default_rng(seed)
    mixing = rng.normal(size=(columns, columns)) + 2 * np.eye(columns)
    return rng.normal(size=(rows, columns)) @ mixing + rng.normal(size=columns) * 5


def textbook_little(x):
    """Little's statistic and degrees of freedom, the slow and plain way: EM row by row (each row's
    missing part replaced by its conditional mean, its conditional covariance added), then one
    term per pattern."""
    x = x[~np.isnan(x).all(axis=1)]
    n, p = x.shape
    seen = ~np.isnan(x)
    mu = np.nanmean(x, axis=0)
    sigma = np.diag(np.nanvar(x, axis=0))
    for _ in range(5_000):
        total, cross = np.zeros(p), np.zeros((p, p))
        for i in range(n):
            o, m = seen[i], ~seen[i]
            row, extra = x[i].copy(), np.zeros((p, p))
            if m.any():
                b = sigma[np.ix_(m, o)] @ np.linalg.inv(sigma[np.ix_(o, o)])
                row[m] = mu[m] + b @ (x[i, o] - mu[o])
                extra[np.ix_(m, m)] = sigma[np.ix_(m, m)] - b @ sigma[np.ix_(o, m)]
            total += row
            cross += np.outer(row, row) + extra
        new_mu = total / n
        new_sigma = cross / n - np.outer(new_mu, new_mu)
        change = max(np.abs(new_mu - mu).max(), np.abs(new_sigma - sigma).max())
        mu, sigma = new_mu, new_sigma
        if change < 1e-11:
            break
    statistic, df = 0.0, -p
    for pattern in {tuple(r) for r in seen}:
        rows = np.all(seen == pattern, axis=1)
        o = np.array(pattern)
        gap = x[rows][:, o].mean(axis=0) - mu[o]
        statistic += rows.sum() * gap @ np.linalg.inv(sigma[np.ix_(o, o)]) @ gap
        df += o.sum()
    return statistic, df


@pytest.mark.parametrize("rows, columns, generator, rate", [
    (60, 3, MCAR(random_seed=1), 0.2),
    (80, 4, MCAR(random_seed=2), 0.35),
    (50, 5, MNAR(mode="max", random_seed=3), 0.15),
    (40, 4, MAR(mode="min", random_seed=4), 0.2),
    (40, 2, MCAR(random_seed=5), 0.3),
])
def test_matches_the_textbook_computation(rows, columns, generator, rate):
    scipy_stats = pytest.importorskip("scipy.stats")
    holed = generator(correlated(rows, columns, rows), rate)
    statistic, df = textbook_little(holed)
    result = little_test(holed)
    assert result.df == df
    assert result.statistic == pytest.approx(statistic, rel=1e-6)
    assert result.p_value == pytest.approx(scipy_stats.chi2.sf(result.statistic, result.df), rel=1e-9, abs=1e-300)


@pytest.mark.parametrize("x, df", [(0.5, 1), (3.0, 1), (40.0, 3), (9.0, 9), (150.0, 40), (1e-3, 60),
                                   (800.0, 120), (20.0, 200), (5000.0, 7)])
def test_p_value_is_the_chi_square_tail(x, df):
    scipy_stats = pytest.importorskip("scipy.stats")
    from gapkit._diagnostics import _chi2_sf

    assert _chi2_sf(x, df) == pytest.approx(scipy_stats.chi2.sf(x, df), rel=1e-9, abs=1e-300)


def test_mcar_holes_pass_and_value_driven_holes_fail():
    # Under MCAR the p-values of independent tables are uniform: over 40 tables, about 2 below 0.05.
    p_values = np.array([little_test(MCAR(random_seed=seed)(correlated(300, 4, 100 + seed), 0.2)).p_value
                         for seed in range(40)])
    assert np.count_nonzero(p_values < 0.05) <= 5 and 0.35 < p_values.mean() < 0.65
    for seed in (1, 2, 3):
        data = correlated(1000, 4, 10 + seed)
        assert little_test(MNAR(mode="max", random_seed=seed)(data, 0.2)).p_value < 1e-6
        assert little_test(MAR(mode="max", random_seed=seed)(data, 0.2)).p_value < 1e-6


def test_tables_of_every_kind_give_the_same_result():
    holed = MCAR(random_seed=7)(correlated(200, 3, 7), 0.25)
    expected = little_test(holed)
    frame = pd.DataFrame(holed, columns=["a", "b", "c"])
    assert little_test(frame) == expected
    assert little_test(frame.astype("Float64")) == expected  # pandas' NA
    polars = pytest.importorskip("polars")
    assert little_test(polars.from_pandas(frame, nan_to_null=True)) == expected


def test_a_complete_table_and_rows_without_any_value():
    data = correlated(30, 3, 1)
    assert tuple(little_test(data)) == (0.0, 0, 1.0)
    holed = MCAR(random_seed=1)(data, 0.2)
    with_empty_rows = np.vstack([holed, np.full((5, 3), np.nan)])
    assert little_test(with_empty_rows) == little_test(holed)


@pytest.mark.parametrize("table, error, message", [
    (pd.DataFrame({"a": [1.0, 2.0, np.nan], "b": ["x", "y", "z"]}), TypeError, "column 'b' is not numeric"),
    (np.array([[1.0, 5.0], [np.nan, 5.0], [3.0, 5.0], [2.0, np.nan]]), ValueError, "singular"),
    (np.array([[1.0, np.nan], [2.0, np.nan], [3.0, 4.0]]), ValueError, r"columns \[1\] have fewer than two"),
    (np.zeros(5), ValueError, "two-dimensional"),
    ([[1.0, 2.0]], TypeError, "NumPy array or a pandas"),
])
def test_tables_it_cannot_test(table, error, message):
    with pytest.raises(error, match=message):
        little_test(table)


# --- patterns -----------------------------------------------------------------------------------

def test_patterns_counts_each_distinct_pattern_most_frequent_first():
    nan = np.nan
    data = np.array([
        [1, nan, 3], [1, 2, 3], [nan, nan, 3], [1, nan, 3], [1, 2, 3],
        [1, 2, 3], [nan, 2, nan], [1, 2, nan], [1, nan, 3],
    ])
    table = patterns(data)
    # Ties: fewest missing cells first, then observed before missing from the first column on.
    expected = pd.DataFrame([[1, 1, 1, 3], [1, 0, 1, 3], [1, 1, 0, 1], [0, 1, 0, 1], [0, 0, 1, 1]],
                            columns=pd.Index([0, 1, 2, "count"], dtype=object))
    pd.testing.assert_frame_equal(table, expected)
    assert table.dtypes.tolist() == [np.int64] * 4
    assert table["count"].sum() == len(data)


def test_patterns_reads_missing_cells_of_every_table_kind():
    frame = pd.DataFrame({"x": [1.0, np.nan, 3.0, 4.0], "city": ["Oslo", None, "Lima", None],
                          "n": pd.array([1, 2, None, 4], dtype="Int64")})
    expected = pd.DataFrame([[1, 1, 1, 1], [1, 1, 0, 1], [1, 0, 1, 1], [0, 0, 1, 1]],
                            columns=pd.Index(["x", "city", "n", "count"], dtype=object))
    pd.testing.assert_frame_equal(patterns(frame), expected)
    pd.testing.assert_frame_equal(patterns(frame.to_numpy()).set_axis(expected.columns, axis=1), expected)
    polars = pytest.importorskip("polars")
    pd.testing.assert_frame_equal(patterns(polars.from_pandas(frame)), expected)
    pyarrow = pytest.importorskip("pyarrow")
    pd.testing.assert_frame_equal(patterns(pyarrow.Table.from_pandas(frame)), expected)


def test_patterns_of_holes_made_by_a_generator_sum_to_the_blanked_cells():
    data = correlated(500, 6, 3)
    holed = MNAR(mode="block", block_size=(0.3, 0.2), random_seed=2)(data, 0.2)
    table = patterns(holed)
    missing_per_column = ((1 - table.drop(columns="count")).mul(table["count"], axis=0)).sum()
    assert missing_per_column.tolist() == np.isnan(holed).sum(axis=0).tolist()
    assert table["count"].is_monotonic_decreasing


def test_patterns_refuses_a_column_named_count():
    with pytest.raises(ValueError, match="named 'count'"):
        patterns(pd.DataFrame({"count": [1.0, np.nan]}))
