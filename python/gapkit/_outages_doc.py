"""The text of ``gapkit.Outages``: every decision about where outages go, in one place."""

OUTAGES_DOC = """Missing runs along time: a sensor that goes dark for a stretch, a station that drops out.

Rows are time steps in their order and columns are series. An outage is a run of consecutive rows
of one column. A call ``outages(data, missing_rate)`` returns a copy of ``data`` in which exactly
``ceil(missing_rate * rows * columns)`` further cells are missing, all of them in outages, the
same for a seed whatever the number of worker threads. The input is never modified.

Parameters
----------
length
    How long an outage is: an int (every outage that long), a pair ``(shortest, longest)`` (each
    length drawn uniformly from that inclusive range), or ``Geometric(mean)`` (lengths 1, 2, ...
    with ``P(length = k) = (1 - p) ** (k - 1) * p``, ``p = 1 / mean``: memoryless outages, as of a
    device that fails and recovers at constant rates). Default ``(5, 50)``.
blackout
    ``True``: an outage covers every column over the same rows (a station down, all its sensors
    together), and the count is met in whole rows: ``ceil(missing_rate * rows)`` rows go down,
    their present cells blanked. A row in which only some cells were missing may be covered; a row
    missing in every column was down already and counts as missing.
protect_start
    The share of the leading rows that is never blanked, in [0, 1): the first
    ``ceil(protect_start * rows)`` rows stay as they are (a warm-up that many models need).
random_seed
    An integer gives the same outages on any machine and for any ``GAPFORGE_NUM_THREADS``;
    ``None`` draws a seed from the operating system. The generator advances with every call.

Where outages go
----------------
- Never over a missing cell, and never beside one: a present cell always separates two outages,
  and an outage from a cell that was missing before the call (either would read as one longer
  outage). A blackout likewise keeps a row with a present cell between it and any row missing in
  every column.
- One after another: each outage draws its length, then a position uniformly among the positions
  where a run of that length fits (present cells, away from missing ones, past the protected
  start), over all chosen columns at once; with one rate per column (``amputate``), within its
  column.
- The count is exact: the last outage is cut to what remains. An outage longer than every stretch
  still free is cut to the longest one.
- Near the most a table can take (once the cells still to blank come within twice the shortest
  length of what the free stretches can still hold, where a randomly placed outage might leave the
  rest impossible), the rest is packed into the free stretches in table order, as many and as long
  outages as the lengths allow, so that the count is still met exactly. Only rates at the edge of
  what a table can hold get there.
- A request that no placement can meet (outages longer than the free stretches, a rate too high for
  the protected start or for the gaps that outages need) is a ``ValueError`` before any draw, which
  says the most the table can take: the most cells that outages of the asked lengths cover with a
  present cell between them (it does not count one extra outage shorter than the shortest length
  squeezed into a leftover stretch).

Tables
------
NumPy arrays and pandas DataFrames of numbers; polars and pyarrow tables through ``amputate``
(which also takes ``columns`` and a rate per column). A 3-D NumPy array of shape
``(samples, steps, features)`` is a batch of tables: outages run along the steps within each
sample and feature, never from one sample into the next; the rate counts every cell,
``ceil(missing_rate * samples * steps * features)``; ``protect_start`` protects the first steps of
every sample; a blackout covers every feature of a sample, and ``ceil(missing_rate * samples *
steps)`` (sample, step) rows go down.

The report (``amputate(..., return_report=True)``) gives for each column the number of outages
placed in it and their lengths.
"""
