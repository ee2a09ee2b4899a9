"""The results file of a study: a Parquet file that holds every finished fit and what study made it.

Parquet cannot be appended to in place, so every append writes the whole table to a new file
beside the old one and renames it over the old one (an atomic step on POSIX file systems): after
Ctrl-C, a crash or a full disk the file is the one before the append or the one after, never a
mix. At a few thousand rows a write takes milliseconds, little beside a fit.

The file's metadata say which study it belongs to: the fingerprint of the data, the columns that
may receive holes, the seed, the metrics, and what each imputer and generator name stands for.
A run with another data set, seed, column choice or metrics, or that gives a name another meaning,
is refused; a run that adds imputers, generators, rates or repeats adds its fits to the file.

One run at a time writes a file: a run holds an exclusive lock on a hidden file beside it
(``.<name>.lock``, which it removes when it ends) from before it reads the file until it ends, and
a second run on the same file is refused at once, naming the process that holds it (otherwise each
would rewrite the file without the other's rows). The operating system drops the lock when the
process ends, however it ends: a run that died leaves at most an unlocked lock file, which the
next run takes over.
"""
from __future__ import annotations

import fcntl
import json
import os
import tempfile
from pathlib import Path
from typing import Any

__all__ = ["ResultsFile", "StudyIdentity"]

_KEY = b"gapkit.study"
_FORMAT = 1
_LOCK_TRIES = 10


class StudyIdentity:
    """What makes two runs parts of one study (``fixed``) and what each name means (``names``:
    {"imputers": {name: description}, "generators": {...}})."""

    def __init__(self, fixed: dict[str, Any], names: dict[str, dict[str, str]]):
        self.fixed = fixed
        self.names = names

    def to_json(self) -> bytes:
        return json.dumps({"format": _FORMAT, **self.fixed, **self.names}, sort_keys=True).encode()

    @classmethod
    def from_json(cls, text: bytes, fixed_keys) -> "StudyIdentity":
        record = json.loads(text)
        if record.get("format") != _FORMAT:
            raise ValueError(f"format {record.get('format')!r}")
        return cls({k: record.get(k) for k in fixed_keys},
                   {"imputers": dict(record.get("imputers", {})),
                    "generators": dict(record.get("generators", {}))})

    def conflicts_with(self, other: "StudyIdentity") -> str | None:
        """Why a file of ``other`` cannot take this study's fits, or None."""
        for key, ours in self.fixed.items():
            theirs = other.fixed.get(key)
            if theirs != ours:
                return f"its {key.replace('_', ' ')} differ: {_short(theirs)} in the file, {_short(ours)} here"
        for kind in ("imputers", "generators"):
            for name, ours in self.names[kind].items():
                theirs = other.names[kind].get(name)
                if theirs is not None and theirs != ours:
                    return (f"{kind[:-1]} {name!r} is {theirs} in the file, {ours} here (give it "
                            f"another name)")
        return None

    def merged(self, other: "StudyIdentity") -> "StudyIdentity":
        names = {kind: {**other.names[kind], **self.names[kind]} for kind in self.names}
        return StudyIdentity(self.fixed, names)


def _schema(columns: list[tuple[str, str]]):
    """The Parquet schema of the results' columns, given as (name, "text" | "int" | "float")."""
    import pyarrow as pa  # type: ignore[import-untyped]

    kinds = {"text": pa.string(), "int": pa.int64(), "float": pa.float64()}
    return pa.schema([(name, kinds[kind]) for name, kind in columns])


def _short(value: Any) -> str:
    text = json.dumps(value)
    return text if len(text) <= 80 else text[:77] + "..."


class ResultsFile:
    """A study's rows kept in a Parquet file; ``rows`` are those read at opening and appended since.
    The file is locked for the run from opening until ``close``."""

    _lock = -1  # the lock file's descriptor while this run holds it

    def __init__(self, path, identity: StudyIdentity, columns: list[tuple[str, str]]):
        self.path = Path(os.fspath(path))
        self.schema = _schema(columns)
        self.identity = identity
        self.rows: list[dict[str, Any]] = []
        self._lock = self._locked()
        try:
            if self.path.exists():
                self._read()
        except BaseException:
            self.close()
            raise

    def _locked(self) -> int:
        """The descriptor of the lock file, locked for this run; a RuntimeError when another run
        holds it. A lock file that its holder removed while this run waited to lock it is not the
        file's lock any more: then the run opens the new one (a few tries at most)."""
        self.path.parent.mkdir(parents=True, exist_ok=True)
        for _ in range(_LOCK_TRIES):
            fd = os.open(self._lock_path, os.O_RDWR | os.O_CREAT, 0o644)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                if os.fstat(fd).st_ino == os.stat(self._lock_path).st_ino:
                    os.ftruncate(fd, 0)
                    os.pwrite(fd, str(os.getpid()).encode("ascii"), 0)
                    return fd
            except BlockingIOError:
                holder = os.pread(fd, 32, 0).decode("ascii", "replace").strip() or "unknown"
                os.close(fd)
                raise RuntimeError(f"results file {str(self.path)!r} is being written by another study "
                                   f"(process {holder}); wait for it to end, or pass another path") from None
            except FileNotFoundError:  # removed by its holder between our open and our lock
                pass
            except BaseException:
                os.close(fd)
                raise
            os.close(fd)
        raise RuntimeError(f"results file {str(self.path)!r}: its lock file {str(self._lock_path)!r} kept "
                           f"changing while this study tried to lock it; try again")

    @property
    def _lock_path(self) -> Path:
        return self.path.parent / f".{self.path.name}.lock"

    def close(self) -> None:
        """Releases the file for other runs (once): removes the lock file, then unlocks it."""
        if self._lock >= 0:
            try:
                os.unlink(self._lock_path)
            except OSError:
                pass
            os.close(self._lock)
            self._lock = -1

    def __del__(self) -> None:
        self.close()

    def _read(self) -> None:
        import pyarrow.parquet as pq  # type: ignore[import-untyped]

        try:
            table = pq.read_table(self.path)
        except Exception as error:  # pyarrow raises several kinds for a file that is not Parquet
            raise ValueError(f"results file {str(self.path)!r} is not a Parquet file of gapkit.study "
                             f"({type(error).__name__}: {error}); pass another path") from None
        metadata = table.schema.metadata or {}
        try:
            found = StudyIdentity.from_json(metadata[_KEY], self.identity.fixed)
        except (KeyError, ValueError, TypeError) as error:
            raise ValueError(f"results file {str(self.path)!r} was not written by gapkit.study "
                             f"(no study record in its metadata: {error}); pass another path") from None
        conflict = self.identity.conflicts_with(found)
        if conflict is not None:
            raise ValueError(f"results file {str(self.path)!r} holds another study's results: "
                             f"{conflict}. Pass another path to start a new study, or the same "
                             "study's arguments to resume it")
        missing = [name for name in self.schema.names if name not in table.schema.names]
        if missing:
            raise ValueError(f"results file {str(self.path)!r} lacks the columns {missing}; pass "
                             "another path")
        self.identity = self.identity.merged(found)
        self.rows = table.select(self.schema.names).to_pylist()

    def replace(self, rows: list[dict[str, Any]]) -> None:
        """Keep these rows (those of the file that the run keeps) and write them."""
        self.rows = list(rows)
        self._write()

    def append(self, row: dict[str, Any]) -> None:
        self.rows.append(row)
        try:
            self._write()
        except BaseException:
            self.rows.pop()
            raise

    def _write(self) -> None:
        import pyarrow as pa  # type: ignore[import-untyped]
        import pyarrow.parquet as pq  # type: ignore[import-untyped]

        table = pa.Table.from_pylist(self.rows, schema=self.schema)
        table = table.replace_schema_metadata({_KEY: self.identity.to_json()})
        directory = self.path.parent
        directory.mkdir(parents=True, exist_ok=True)
        handle, temporary = tempfile.mkstemp(prefix=f".{self.path.name}.", suffix=".tmp", dir=directory)
        try:
            with os.fdopen(handle, "wb") as out:
                pq.write_table(table, out)
                out.flush()
                os.fsync(out.fileno())
            os.replace(temporary, self.path)
        except BaseException:
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass
            raise
