"""``Ampute``: multivariate amputation, rows losing whole patterns of cells.

The generator is native (``gapkit._core.Ampute``: its parameters, checks and draws); this module
gives it its documentation, its call on every kind of table (through gapkit's one way in) and the
table of its patterns that ``gapkit.plot_patterns`` draws.
"""
from __future__ import annotations

from typing import Any

import numpy as np

from gapkit._native import core as _core

__all__ = ["Ampute"]

_DOC = """Multivariate amputation: rows lose whole patterns of cells, each pattern with its own share,
mechanism and shape.

A study states which combinations of columns go missing together (the *patterns*), how often each
happens (the *freqs*) and by which mechanism. A call splits the rows at random into one candidate
group per pattern and, in each group, gives the pattern to a share of the rows, chosen with
probabilities that follow a weighted score of the row.

Parameters
----------
patterns : array-like of 0 and 1, shape (n_patterns, n_columns), optional
    One row per pattern, one column per column of the table (of the chosen columns, with
    ``amputate(..., columns=...)``): 0 where the pattern blanks the column, 1 where it keeps it.
    Every pattern must blank at least one column and keep at least one, and no pattern may appear
    twice. Default: one pattern per column, each blanking that column only (so the table needs at
    least two columns).
freqs : sequence of float, optional
    Each pattern's share of the incomplete rows: at least 0, summing to 1 within 1e-6 (they are
    then divided by their sum). Default: equal shares.
mechanism : {"MAR", "MNAR", "MCAR"} or a sequence of them (one per pattern), default "MAR"
    ``"MAR"``: the score reads the columns the pattern keeps. ``"MNAR"``: the columns it blanks.
    ``"MCAR"``: no score; every candidate of the group is equally likely. Any case is accepted.
weights : array-like of float, shape (n_patterns, n_columns), optional
    The score weights, one row per pattern, finite. Default: 1 on the columns the mechanism reads
    (MAR: those the pattern keeps; MNAR: those it blanks), 0 elsewhere. Given weights are used as
    given by MAR and MNAR patterns, whatever columns they fall on; MCAR patterns ignore them. Only
    the direction of a pattern's weights matters (its scores are standardised), not their scale.
shape : {"right", "left", "mid", "tail"} or a sequence of them (one per pattern), default "right"
    How a row's probability follows its score: ``"right"``, high scores likelier; ``"left"``, low
    scores likelier; ``"mid"``, scores near the group's mean likelier; ``"tail"``, scores far from
    it likelier.
by : {"rows", "cells"}, default "rows"
    What ``missing_rate`` counts: the share of rows that become incomplete, or the share of cells.
exact : bool, default False
    False: each candidate gets its pattern independently with its probability, so the counts vary
    around their targets (as the procedure is usually run). True: each pattern gets exactly its
    target number of rows, drawn without replacement with those probabilities as weights.
random_seed : int, optional
    The seed of the object's random stream: the same seed gives the same holes on any machine and
    for any ``GAPFORGE_NUM_THREADS``; None draws a seed from the operating system. Each call
    continues the stream.

Calling
-------
``Ampute(...)(data, missing_rate)`` returns a copy of ``data`` (a NumPy array, a pandas DataFrame,
a polars DataFrame or a pyarrow Table; holes are NaN, or nulls in polars and pyarrow) with the
pattern's cells of the chosen rows blanked. The input is never modified. ``gapkit.amputate`` runs
it on chosen columns and returns its mask and a report with a row per pattern
(``Report.patterns``). ``pattern_table`` gives the patterns with their freqs as
``gapkit.plot_patterns`` draws them.

How a call works
----------------
1. *Rows asked.* With ``by="rows"``, K = ceil(missing_rate x rows) rows are to become incomplete.
   With ``by="cells"``, a row given pattern j loses m_j cells (its zeros), so an incomplete row
   loses sum_j f_j m_j cells on average (f the freqs, divided by their sum); the row share is then
   missing_rate x n_columns / sum_j f_j m_j and K = ceil(share x rows). A row share above 1 cannot
   be met: a ValueError, before any draw, gives the largest cell share the patterns allow. Cells
   are counted as if all were present (a cell missing before is not blanked again). A rate that is
   NaN, 0 or negative blanks nothing and draws nothing; K above the number of rows is a ValueError.
2. *Candidate groups.* The rows are split at random into one group per pattern of exactly
   n_j = rows x f_j rows, rounded by largest remainders (equal remainders: the lower pattern
   first).
3. *Targets.* K is split over the groups in proportion to their sizes, again by largest remainders
   in exact integers (equal remainders: the lower pattern first): k_j = K x n_j / rows, never more
   than n_j. So pattern j's share of the incomplete rows is f_j up to rounding.
4. *Cells already missing* are never blanked and never counted as blanked. A candidate is
   eligible for its pattern when at least one cell the pattern blanks is present; only eligible
   rows can get it. When a group has fewer eligible rows than k_j, every eligible row gets the
   pattern and a ``UserWarning`` says so.
5. *Standardisation.* Every column that a MAR or MNAR pattern weighs is centred on the mean of its
   present cells and divided by their sample standard deviation (n - 1), taken by blocks of 4096
   rows merged in order. A missing cell counts as the mean (0 once centred); a column with fewer
   than two present cells or without spread counts as 0 throughout. Such a column must not hold an
   infinite value (a ValueError before any draw; give it weight 0, or use MCAR).
6. *Scores.* A candidate's score is the sum over the columns of weight x standardised value.
   Within each group the scores of the eligible rows are standardised again (mean 0, sample
   standard deviation 1; all 0 when they do not vary), so that the shapes do not depend on how
   many columns are weighed nor on the scale of the weights.
7. *Shapes.* With t the standardised score, the row's probability is logistic(g + b), where
   g = ``t`` (``"right"``), ``-t`` (``"left"``), ``-|t|`` (``"mid"``), ``|t|`` (``"tail"``). Taking ``|t|`` makes
   ``"mid"`` and ``"tail"`` monotone in g, so one shift b serves every shape.
8. *Shift.* b is fitted so that the group's probabilities sum to k_j: a safeguarded Newton search
   inside the bracket [logit(q) - max g, logit(q) - min g], q = k_j / eligible rows, where the sum
   is below and above k_j; it stops when the sum is within 1e-7 x k_j of k_j, when the bracket no
   longer shrinks, or after 100 evaluations. The report gives b (-inf when the pattern was asked
   for no row, +inf when every eligible row got it).
9. *Drawing.* ``exact=False``: an eligible candidate gets the pattern when a uniform number u is
   below its probability p. ``exact=True``: weighted sampling without replacement by exponential
   keys (Efraimidis and Spirakis): each candidate draws E = -log(1 - u), and the k_j candidates
   with the smallest E / p get the pattern, which is drawing them one at a time with probability
   proportional to p among those left; equal keys go to the lower row.

Random numbers and threads
--------------------------
Every random number is drawn on the calling thread, in this order: the split of the rows
(Fisher-Yates from the last row down: one uniform integer below i + 1 for each row i >= 1, none
when one group holds every row), then one uniform number per eligible candidate of each group
that chooses among its rows (0 < k_j < eligible rows), group after group, rows in increasing
order. Worker threads standardise, score, fit the shifts and mark the cells, summing in fixed
blocks, so the holes for a seed are the same whatever the number of threads.

Examples
--------
>>> import numpy as np
>>> from gapkit import Ampute
>>> data = np.random.default_rng(0).normal(size=(1000, 3))
>>> amp = Ampute([[0, 1, 1], [1, 0, 0]], freqs=[0.5, 0.5], exact=True, random_seed=1)
>>> holed = amp(data, 0.4)
>>> int(np.isnan(holed).any(axis=1).sum())
400
>>> amp.pattern_table(["a", "b", "c"])
   a  b  c  freq
0  0  1  1   0.5
1  1  0  0   0.5
"""


class Ampute(_core.Ampute):
    __slots__ = ()
    __doc__ = _DOC

    def __call__(self, data: Any, missing_rate: Any) -> Any:
        from gapkit import _amputate  # imported here: _amputate imports this module's native type

        return _amputate.call(self, data, missing_rate)

    def pattern_table(self, columns: Any = None) -> Any:
        """The patterns with their freqs, as a pandas DataFrame that ``gapkit.plot_patterns`` draws.

        Parameters
        ----------
        columns : int or sequence of labels, optional
            The table's columns: their labels, or their number (labels 0, 1, ...). Needed when the
            patterns are the default ones (one per column); otherwise it only names the columns
            and must match the patterns' width.

        Returns
        -------
        pandas.DataFrame
            One row per pattern: one integer column per table column, 1 where the pattern keeps the
            column and 0 where it blanks it (the format of ``gapkit.patterns``), and a float column
            ``freq``, the pattern's share of the incomplete rows.
        """
        import pandas as pd

        patterns = self.patterns
        if columns is None:
            if patterns is None:
                raise ValueError("pattern_table(): the default patterns (one per column) need the "
                                 "table's columns: give their labels or their number")
            labels: list[Any] = list(range(len(patterns[0])))
        elif isinstance(columns, (int, np.integer)) and not isinstance(columns, bool):
            labels = list(range(int(columns)))
        else:
            labels = list(columns)
        width = len(labels)
        if patterns is None:
            if width < 2:
                raise ValueError("pattern_table(): the default patterns need at least two columns")
            patterns = [[0 if c == j else 1 for c in range(width)] for j in range(width)]
        elif width != len(patterns[0]):
            raise ValueError(f"pattern_table(): the patterns have {len(patterns[0])} columns, "
                             f"not {width}")
        if "freq" in [str(label) for label in labels]:
            raise ValueError("pattern_table(): a column is named 'freq', the name of the column "
                             "of shares; rename it")
        freqs = self.freqs
        if freqs is None:
            freqs = [1.0 / len(patterns)] * len(patterns)
        elif len(freqs) != len(patterns):
            raise ValueError(f"pattern_table(): freqs has {len(freqs)} entries but there are "
                             f"{len(patterns)} patterns")
        total = float(np.sum(freqs))
        table = pd.DataFrame(np.asarray(patterns, dtype=np.int64), columns=pd.Index(labels, dtype=object))
        table["freq"] = np.asarray(freqs, dtype=np.float64) / total
        return table
