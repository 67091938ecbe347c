"""The historian's system library from Python: key files, the configuration
image and the lock metrics.

    import xolsys

    with xolsys.KeyFile("keys.dat", writable=True, create=True) as kf:
        kf.insert(5, 100, 200)
        outcome, record = kf.search(5, 150)   # Outcome.FOUND, Record(5, 100.0, 200.0, ...)
        array = kf.records(id=5)              # a numpy structured array

Times are seconds since 1970 (int or float, to the microsecond) or
``datetime`` objects with a zone; records give them back as float seconds.
Failures raise :class:`Error` (an ``OSError``) with the library's reason in
``strerror`` and the file in ``filename``.

Calls that may wait for a lock or the disk let other Python threads run.
"""

from __future__ import annotations

import contextlib
import datetime as _datetime
import enum
import json
import math
import os
from typing import Any, Iterator, NamedTuple, Optional, Tuple, Union

import numpy

__all__ = [
    "Error",
    "NotFoundError",
    "KeyExistsError",
    "NoRecordError",
    "Outcome",
    "Record",
    "KeyFile",
    "RECORD_DTYPE",
    "lock_metrics",
    "config",
]


class Error(OSError):
    """A failure of the library.

    ``strerror`` is the library's reason in words (with the system's reason
    and, for a journal it refuses, whose it is and what to do), ``filename``
    the key file concerned (None when the failure concerns no file) and
    ``errno`` the system's error number when the system gave one, else None.
    """

    def __str__(self) -> str:
        if self.filename is not None:
            return f"{self.filename}: {self.strerror}"
        return str(self.strerror)


class NotFoundError(Error, FileNotFoundError):
    """The key file does not exist (also a ``FileNotFoundError``)."""


class KeyExistsError(Error):
    """An insert of a key (id and start) that the key file holds already."""


class NoRecordError(Error, KeyError):
    """An update or delete of a key that the key file does not hold (also a
    ``KeyError``)."""

    def __str__(self) -> str:  # KeyError's own form would quote the text
        return Error.__str__(self)


def _find_texts() -> None:
    """Points the logical name ``xol`` (the library's message texts, in
    ``$xol/text/``) at the texts installed with the package, as the tools do
    beside themselves, unless it is set: they lie in ``share/xolsys`` of the
    prefix the package was installed into."""
    if os.environ.get("xol"):
        return
    folder = os.path.dirname(os.path.realpath(__file__))
    while True:
        home = os.path.join(folder, "share", "xolsys")
        if os.access(os.path.join(home, "text", "message.txt"), os.R_OK):
            os.environ["xol"] = home
            return
        parent = os.path.dirname(folder)
        if parent == folder:
            return
        folder = parent


_find_texts()

from . import _xolsys  # noqa: E402  (the extension raises the classes above)


class Outcome(enum.IntEnum):
    """What a time search found (the library's search outcomes)."""

    NO_RECORD = 1  #: the point has no record at all
    BEFORE = 2  #: the time lies before the point's first record: that record
    FOUND = 3  #: a record covers the time: that record
    AFTER = 4  #: the time lies in a gap after a record: that record
    AFTER_LAST = 5  #: the time lies after the point's last record: that record


class Record(NamedTuple):
    """One key record: times in float seconds, ``end`` None while open."""

    id: int
    start: float
    end: Optional[float]
    aux1: int = 0
    aux2: int = 0
    aux3: int = 0
    aux4: int = 0


#: The dtype of :meth:`KeyFile.records`: an open end is NaN.
RECORD_DTYPE = numpy.dtype(
    {
        "names": ["id", "start", "end", "aux1", "aux2", "aux3", "aux4"],
        "formats": ["<i4", "<f8", "<f8", "<i4", "<i4", "<i4", "<i4"],
        "offsets": [0, 8, 16, 24, 28, 32, 36],
        "itemsize": 40,
    }
)

Time = Union[int, float, _datetime.datetime]

_INT32 = range(-(2**31), 2**31)


def _time(value: Time, what: str) -> Tuple[int, int]:
    """(seconds, microseconds) of a time given as seconds or an aware datetime."""
    if isinstance(value, _datetime.datetime):
        if value.tzinfo is None or value.utcoffset() is None:
            raise ValueError(f"{what}: a datetime needs a zone (tzinfo), e.g. datetime.timezone.utc")
        delta = value - _datetime.datetime(1970, 1, 1, tzinfo=_datetime.timezone.utc)
        micros = (delta.days * 86400 + delta.seconds) * 1_000_000 + delta.microseconds
    elif isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what}: seconds (int or float) or a datetime, not {type(value).__name__}")
    elif isinstance(value, int):
        micros = value * 1_000_000
    else:
        if not math.isfinite(value):
            raise ValueError(f"{what}: {value} is not a time")
        micros = round(value * 1_000_000)
    seconds, microseconds = divmod(micros, 1_000_000)
    # Seconds -1 marks an open end in the file: no start or end is stored so.
    if not 0 <= seconds < 2**31:
        raise ValueError(f"{what}: {value} lies outside 1970-01-01 .. 2038-01-19")
    return seconds, microseconds


def _end(value: Optional[Time]) -> Tuple[int, int]:
    return (-1, -1) if value is None else _time(value, "end")


def _int32(value: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what}: an int, not {type(value).__name__}")
    if value not in _INT32:
        raise ValueError(f"{what}: {value} is not a 32-bit number")
    return value


def _record(fields: Optional[tuple]) -> Optional[Record]:
    return None if fields is None else Record._make(fields)


class KeyFile:
    """One key file: the B-tree index of a file set's archive records.

    ``path`` is taken as the tools take it (a leading ``$NAME`` logical name
    is expanded); ``writable`` opens it for changes; ``create`` makes an empty
    key file first when there is none (and implies ``writable``), as the
    history server makes one for a new file set.  A missing file raises
    :class:`NotFoundError`.

    Each change takes the key file's write lock for itself; ``with
    kf.locked():`` holds it over a run of changes (and searches), as one
    ``xolkey batch`` does.  Searches take no lock when the file lets them.
    Every change is all or nothing: a process killed in the middle of one
    leaves the file as it was or with the change complete.

    A KeyFile may be shared by threads, which then take turns; the lock of
    ``locked()`` belongs to the KeyFile, so it covers all of them.  Close it
    (or use it as a context manager) to release its descriptor.
    """

    def __init__(self, path: Union[str, os.PathLike], writable: bool = False, create: bool = False):
        self._path = os.fspath(path)
        self._handle = _xolsys.KeyFileHandle(os.fsencode(self._path), bool(writable), bool(create))

    def __enter__(self) -> "KeyFile":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else ("writable" if self.writable else "read-only")
        return f"<xolsys.KeyFile {self.path!r} {state}>"

    @property
    def path(self) -> Union[str, bytes]:
        """The path as given."""
        return self._path

    @property
    def writable(self) -> bool:
        return self._handle.writable

    @property
    def closed(self) -> bool:
        return self._handle.closed

    def close(self) -> None:
        """Releases the lock when held and closes the file; again does nothing."""
        self._handle.close()

    def search(self, id: int, time: Time) -> Tuple[Outcome, Optional[Record]]:
        """The time search of point ``id`` at ``time``: the outcome and the
        record that answers (None with ``Outcome.NO_RECORD``).

        Takes no lock and copies no node when no writer is busy; it then
        reads the nodes in place."""
        outcome, fields = self._handle.search(_int32(id, "id"), _time(time, "time"))
        return Outcome(outcome), _record(fields)

    def last(self, id: int) -> Optional[Record]:
        """The point's newest record (its open one when it has one), or None."""
        _, fields = self._handle.last(_int32(id, "id"))
        return _record(fields)

    def insert(
        self,
        id: int,
        start: Time,
        end: Optional[Time] = None,
        aux: Tuple[int, int, int, int] = (0, 0, 0, 0),
        *,
        allow_duplicates: bool = False,
    ) -> None:
        """Adds a record; ``end`` None leaves it open.

        A key (id and start) that the file holds raises
        :class:`KeyExistsError`, whatever records around it cover its
        start, unless ``allow_duplicates``; an end before the start raises
        ValueError."""
        if len(aux) != 4:
            raise ValueError("aux: four 32-bit numbers")
        words = [_int32(a, f"aux{i + 1}") for i, a in enumerate(aux)]
        self._handle.insert(
            _int32(id, "id"), _time(start, "start"), _end(end), *words, bool(allow_duplicates)
        )

    def update(
        self,
        id: int,
        start: Time,
        end: Optional[Time],
        aux3: Optional[int] = None,
        aux4: Optional[int] = None,
    ) -> None:
        """Sets the end (None: open) and, when given, aux3 and aux4 of the
        record with key (id, start); aux1 and aux2 stay.  A key the file
        does not hold raises :class:`NoRecordError`."""
        self._handle.update(
            _int32(id, "id"),
            _time(start, "start"),
            _end(end),
            None if aux3 is None else _int32(aux3, "aux3"),
            None if aux4 is None else _int32(aux4, "aux4"),
        )

    def delete(self, id: int, start: Time) -> None:
        """Removes the record with key (id, start); a key the file does not
        hold raises :class:`NoRecordError`."""
        self._handle.delete(_int32(id, "id"), _time(start, "start"))

    def records(
        self, id: Optional[int] = None, start: Optional[Time] = None, end: Optional[Time] = None
    ) -> numpy.ndarray:
        """The records in key order as a numpy array of :data:`RECORD_DTYPE`
        (fields ``id``, ``start``, ``end``, ``aux1``..``aux4``; times in float
        seconds, an open end NaN): those of point ``id`` when given, and
        those whose start lies at or after ``start`` and before ``end`` where
        given.

        Read by the key-file checker's walk under the read lock, as ``xolkey
        dump`` reads them: a damaged file or a journal that cannot be used
        raises :class:`Error`."""
        return self._handle.records(
            None if id is None else _int32(id, "id"),
            None if start is None else _time(start, "start"),
            None if end is None else _time(end, "end"),
        )

    def __len__(self) -> int:
        """The number of records (a walk of the whole tree)."""
        return self._handle.count()

    def verify(self) -> dict:
        """The key-file checker's findings, as ``xolkey verify`` gives them:

        ``ok`` and ``problem`` (the first broken invariant), ``records``,
        ``nodes``, ``levels``, ``fill`` ((nodes, keys) per depth, the root
        first), ``file_size``, ``recovered`` (a stopped process's change was
        completed: only a writable file does that), ``pending`` (one was read
        through its journal), ``repeated_keys`` with the first ``repeats``
        ((id, start, count) each) and ``journal`` (why the journal was refused,
        or "")."""
        return self._handle.verify()

    @contextlib.contextmanager
    def locked(self) -> Iterator["KeyFile"]:
        """Holds the key file's write lock (the read lock of a read-only
        file) for a run of operations; nested uses count."""
        self._handle.lock()
        try:
            yield self
        finally:
            if not self._handle.closed:
                self._handle.unlock()


def lock_metrics(instance: Optional[str] = None, *, per_process: bool = False) -> dict:
    """The lock-metrics totals the metrics endpoint serves (the document of
    ``/api/metrics.json`` and ``xolmetrics report --json``), as plain dicts:
    ``collection`` ("on" or "off"), ``buckets``, and ``locks``, each with its
    totals, buckets, percentiles, longest hold and ``processes`` (per
    executable name, or per process with its pid when ``per_process``).

    ``instance`` names the historian's instance (default: ``XOL_INSTANCE``,
    else "default"); its server must run."""
    return json.loads(_xolsys.lock_metrics_json(instance, bool(per_process)))


def config(instance: Optional[str] = None) -> dict:
    """The running server's repositories and file sets, from its live image as
    ``xolconfig image`` reads them: ``instance``, ``server_pid``,
    ``default_repository`` and ``repositories``, each with its record's
    fields and ``file_sets`` (``number`` from 1, the stored ``path``, the
    native path of its ``key_file``, ``status``, ``t1``, ``t2``, ``size``).

    ``instance`` as for :func:`lock_metrics`."""
    return _xolsys.config(instance)
