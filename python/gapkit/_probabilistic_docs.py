"""The documentation of gapkit's probabilistic generators: one text per class, and the text they share."""

_SHARED = """
    Rates and counts
        ``missing_rate`` is each blanked column's share of new holes: a column expects
        ``missing_rate * rows`` new holes (cells missing before the call are never chosen and count
        for nothing). With ``exact=False`` every cell is drawn independently, so the count varies
        around that figure; with ``exact=True`` the column gets exactly
        ``ceil(missing_rate * rows)`` holes. A rate that a column cannot meet (more cells than it
        can lose) is a ``ValueError`` raised before anything is drawn. ``missing_rate`` may also be
        one rate per column (through ``amputate``).

    How a probability is made
        Every blanked column has a score per row and an intercept ``b``; a cell is blanked with
        probability ``sigmoid(score + b)``.

        *Standardization.* A driving column is standardized over its present values:
        ``z = (x - mean) / std`` with the population standard deviation (computed after mapping the
        column onto [-1, 1] by its range, so that no magnitude overflows). A missing value counts as
        the column's mean (``z = 0``). A constant column (or one with a single present value) has
        standard deviation 0 and ``z = 0`` on every row: it drives nothing. A driving column must be
        finite; an infinite value is a ``ValueError``.

        *Score.* The weighted sum of the drivers' ``z`` (weights given, or drawn from a standard
        normal), scaled to unit standard deviation over all rows, times ``strength``. The weights'
        common scale therefore does not matter, only their ratios and signs. A score with zero
        spread (all weights 0, constant drivers, ``strength=0``) is 0 everywhere: the holes are then
        completely at random.

        *Intercept.* ``b`` is fitted so that the expected count, the sum of the probabilities over
        the cells that can be blanked, equals the column's count (``missing_rate * rows``, or the
        exact count with ``exact=True``). The fit is a Newton search kept inside a bracket that
        always holds the root (``[logit(p) - max score, logit(p) - min score]`` with ``p`` the
        count over the cells that can be blanked; a step that would leave it bisects instead). It
        stops within ``1e-9`` of the count (relative), when a step no longer moves ``b``, or after
        100 steps, so it ends on every input. A rate of 0 gives ``b = -inf`` (nothing blanked),
        a rate that takes every cell ``b = +inf``.

        *Exact counts.* With ``exact=True`` the cells are drawn without replacement by Pareto order
        sampling: each cell gets the key ``logit(u) - score`` from its uniform ``u`` and the
        ``count`` smallest keys are blanked (equivalently, the cells with the largest
        ``score + noise``, the noise standard logistic). Each cell's chance of being drawn is close
        to its probability ``sigmoid(score + b)``, a higher probability never gives a lower chance,
        and equal probabilities give a uniform sample.

    Report
        ``gapkit.amputate(data, generator, missing_rate, return_report=True)`` gives both shares:
        ``report.rate`` is the rate as given (each target column's share), ``report.share`` the
        share of the chosen columns' cells blanked. Each column that could receive holes has a
        ``LogitReport`` (``report[column].logit``): its role, weights by column, fitted intercept
        and eligible cells; ``report.drivers`` names the driving columns. With ``columns``, only the
        chosen columns are targets; drivers given by name may lie outside them.

    Random numbers
        Drawn from the object's own generator (seeded by ``random_seed``) on the calling thread, in
        this order: the columns drawn (drivers, censored columns), then the weights not given (row
        by row of the drivers x targets matrix), then for every blanked column, in the order of the
        report, one 32-bit number per row (missing cells included; a column asked for no hole draws
        nothing). Worker threads only compute scores and probabilities, so the holes are the same
        for a seed whatever the number of threads, and each call continues the object's stream.
"""

LOGISTIC_MAR = """Logistic MAR: fully observed columns drive the holes of the others.

    ``LogisticMAR(obs_share=0.3, *, drivers=None, weights=None, strength=1.0, exact=False,
    random_seed=None)``, then ``generator(data, missing_rate)`` returns a copy of ``data`` with the
    holes: a NumPy array, pandas DataFrame, polars DataFrame or pyarrow Table, as every gapkit
    generator takes them (``gapkit.amputate`` adds chosen columns, a rate per column, the mask and
    the report). The input is never modified.

    Roles
        ``drivers`` (column positions, or names for a DataFrame) are kept fully observed and drive;
        without them ``max(1, floor(obs_share * columns))`` of the columns are drawn to drive. Every
        other column is a target. For a target, the score of a row is the weighted sum of the
        standardized drivers (``weights``: shape ``(drivers, targets)``, or drawn from a standard
        normal), scaled to unit standard deviation and multiplied by ``strength``.

    Share of the table
        With ``t`` target columns of ``c``, the table loses ``missing_rate * t / c`` of its cells
        (the drivers lose none).
""" + _SHARED + """
    Examples
    --------
    >>> import numpy as np, gapkit
    >>> data = np.random.default_rng(0).normal(size=(1000, 4))
    >>> holed = gapkit.LogisticMAR(drivers=[0], random_seed=1)(data, 0.2)
    >>> bool(np.isnan(holed[:, 0]).any())
    False
"""

LOGISTIC_MNAR = """Logistic MNAR: logistic MAR, then the driving columns blanked at random.

    ``LogisticMNAR(obs_share=0.3, *, drivers=None, weights=None, strength=1.0, exact=False,
    random_seed=None)``: the same parameters and targets as ``LogisticMAR``. After the targets,
    every driving column is blanked completely at random at its rate (each present cell with
    probability ``missing_rate * rows / present cells``, or exactly ``ceil(missing_rate * rows)``
    cells with ``exact=True``), so every column has holes and the targets' holes depend on values
    that may now be missing. The scores use the drivers' values as they were before the call.

    Share of the table
        Every column loses ``missing_rate`` of its cells: the table loses ``missing_rate``.
""" + _SHARED

SELF_MASKED_MNAR = """Self-masked MNAR: each column's own values drive its holes.

    ``SelfMaskedMNAR(*, weights=None, strength=1.0, exact=False, random_seed=None)``: in every
    column a cell is blanked with probability ``sigmoid(strength * w * z / sd + b)``, ``z`` the
    column's standardized values, ``w`` its weight (``weights``: one per column, or drawn from a
    standard normal), ``sd`` the standard deviation of ``w * z`` over the rows (so only the sign of
    ``w`` matters: a positive weight takes the high values, a negative one the low values), and ``b``
    fitted on the column's own values.

    Share of the table
        Every column loses ``missing_rate`` of its cells: the table loses ``missing_rate``.
""" + _SHARED

QUANTILE_MNAR = """Quantile censoring: cells beyond a cut of their column go missing.

    ``QuantileMNAR(q=0.25, *, cut="upper", share=1.0, exact=False, random_seed=None)``: in
    ``max(1, floor(share * columns))`` columns (drawn at random unless all), the cells beyond the
    column's ``q``-quantile are the candidates: with ``p`` present cells, the ``m = ceil(q * p)``
    highest (``cut="upper"``), lowest (``"lower"``), or ``floor(m / 2)`` lowest and the rest
    highest (``"both"``). Values are ranked in IEEE total order; of equal values the later row
    ranks higher (ties at an upper cut go to the later rows, at a lower cut to the earlier ones).
    Each candidate is blanked with probability ``missing_rate * rows / m``, which is
    ``missing_rate / q`` when nothing is missing and ``q * rows`` is whole. A rate above ``q`` is a
    ``ValueError`` naming both. The report gives the cut values.

    Rates and counts
        As for the other generators: a column expects ``missing_rate * rows`` new holes, exactly
        ``ceil(missing_rate * rows)`` with ``exact=True`` (drawn uniformly among the candidates).

    Share of the table
        With ``k`` censored columns of ``c``, the table loses ``missing_rate * k / c`` of its cells.

    Random numbers
        The censored columns first (when ``share < 1``), then one 32-bit number per row for each
        censored column, in column order, on the calling thread: the same holes for a seed whatever
        the number of threads.
"""
