"""xolsys.KeyFile on key files this module makes: searches, changes,
records, the checker, the lock, and the errors with their reasons."""

import datetime
import errno
import math
import os
import stat
import subprocess
import threading
import time

import numpy
import pytest

import xolsys
from conftest import child, records_of, wait_line

Outcome = xolsys.Outcome
Record = xolsys.Record


@pytest.fixture
def filled(key_path):
    """Point 5 with [100, 200), [300, 400) and [500, open); point 7 with [50, 60)."""
    with xolsys.KeyFile(key_path, create=True) as kf:
        kf.insert(5, 100, 200, (1, 2, 3, 4))
        kf.insert(5, 300, 400)
        kf.insert(5, 500)
        kf.insert(7, 50, 60)
    return key_path


@pytest.mark.parametrize(
    "id, time, outcome, start",
    [
        (5, 150, Outcome.FOUND, 100),
        (5, 100, Outcome.FOUND, 100),
        (5, 50, Outcome.BEFORE, 100),
        (5, 250, Outcome.AFTER, 100),  # in the gap after [100, 200)
        (5, 10**6, Outcome.FOUND, 500),  # the open record
        (7, 70, Outcome.AFTER_LAST, 50),
        (6, 150, Outcome.NO_RECORD, None),
    ],
)
@pytest.mark.parametrize("locked", [False, True])
def test_search_outcomes(filled, id, time, outcome, start, locked):
    with xolsys.KeyFile(filled) as kf:
        if locked:
            with kf.locked():
                found = kf.search(id, time)
        else:
            found = kf.search(id, time)
    assert found[0] is outcome
    assert (found[1].start if found[1] else None) == start


def test_records_last_and_len(filled):
    with xolsys.KeyFile(filled) as kf:
        array = kf.records()
        assert array.dtype == xolsys.RECORD_DTYPE
        assert records_of(array) == [
            Record(5, 100.0, 200.0, 1, 2, 3, 4),
            Record(5, 300.0, 400.0),
            Record(5, 500.0, None),
            Record(7, 50.0, 60.0),
        ]
        assert math.isnan(array["end"][2])
        assert kf.last(5) == Record(5, 500.0, None)
        assert kf.last(7) == Record(7, 50.0, 60.0)
        assert kf.last(6) is None
        assert len(kf) == 4


@pytest.mark.parametrize(
    "selection, starts",
    [
        (dict(id=5), [100, 300, 500]),
        (dict(id=6), []),
        (dict(start=300), [300, 500]),  # every point
        (dict(id=5, start=300, end=500), [300]),  # end is not included
        (dict(id=5, end=100), []),
        (dict(id=7, start=0, end=10**9), [50]),
    ],
)
def test_records_selection(filled, selection, starts):
    with xolsys.KeyFile(filled) as kf:
        assert list(kf.records(**selection)["start"]) == starts


def test_times_to_the_microsecond_and_with_a_zone(key_path):
    zone = datetime.timezone(datetime.timedelta(hours=2))
    start = datetime.datetime(2026, 3, 1, 12, 0, 0, 123456, tzinfo=zone)
    seconds = int(start.timestamp())
    with xolsys.KeyFile(key_path, create=True) as kf:
        kf.insert(1, start, start + datetime.timedelta(microseconds=1))
        kf.insert(2, seconds + 0.000001, None)
        (record,) = kf.records(id=1)
        assert record["start"] == seconds + 0.123456
        assert record["end"] == seconds + 0.123457
        assert kf.search(1, seconds + 0.123456)[0] is Outcome.FOUND
        assert kf.search(1, seconds + 0.123455)[0] is Outcome.BEFORE
        assert kf.search(2, datetime.datetime.fromtimestamp(seconds + 1, datetime.timezone.utc)) == (
            Outcome.FOUND,
            Record(2, seconds + 0.000001, None),
        )


@pytest.mark.parametrize(
    "time, error",
    [
        (datetime.datetime(2026, 3, 1), ValueError),  # no zone
        (-1, ValueError),  # seconds -1 marks an open end
        (2**31, ValueError),
        (float("nan"), ValueError),
        ("100", TypeError),
        (True, TypeError),
    ],
)
def test_times_refused(key_path, time, error):
    with xolsys.KeyFile(key_path, create=True) as kf:
        with pytest.raises(error):
            kf.insert(1, time)
        with pytest.raises(error):
            kf.search(1, time)
        assert len(kf) == 0


def test_insert_keeps_keys_unique(filled):
    with xolsys.KeyFile(filled, writable=True) as kf:
        # The key itself is sought: [150, 160) would lie inside [100, 200).
        kf.insert(5, 150, 160)
        with pytest.raises(xolsys.KeyExistsError) as raised:
            kf.insert(5, 300, 350)
        assert isinstance(raised.value, xolsys.Error)
        assert "a record with key 5 300" in raised.value.strerror
        assert raised.value.filename == filled
        with pytest.raises(ValueError, match="lies before the start"):
            kf.insert(8, 300, 200)
        kf.insert(5, 300, 350, allow_duplicates=True)
        findings = kf.verify()
        assert findings["ok"] and findings["records"] == 6
        assert findings["repeated_keys"] == 1
        assert findings["repeats"] == [(5, 300.0, 2)]


def test_update_and_delete(filled):
    with xolsys.KeyFile(filled, writable=True) as kf:
        kf.update(5, 100, 250)  # aux words stay
        kf.update(5, 300, None, aux4=9)  # opens it; aux3 stays
        assert kf.search(5, 220) == (Outcome.FOUND, Record(5, 100.0, 250.0, 1, 2, 3, 4))
        assert records_of(kf.records(id=5, start=300, end=301)) == [Record(5, 300.0, None, 0, 0, 0, 9)]
        kf.update(5, 100, 250, aux3=-7, aux4=2**31 - 1)
        assert kf.last(7) == Record(7, 50.0, 60.0)
        assert records_of(kf.records(id=5, end=101)) == [Record(5, 100.0, 250.0, 1, 2, -7, 2**31 - 1)]
        with pytest.raises(ValueError, match="lies before the start"):
            kf.update(5, 100, 50)
        kf.delete(5, 300)
        assert list(kf.records(id=5)["start"]) == [100, 500]
        for change in (lambda: kf.delete(5, 300), lambda: kf.update(5, 301, 400)):
            with pytest.raises(xolsys.NoRecordError) as raised:
                change()
            assert isinstance(raised.value, KeyError) and isinstance(raised.value, xolsys.Error)
            assert "no record with key 5 30" in str(raised.value)
        assert kf.verify()["ok"]


def test_many_records_split_nodes_and_shrink_back(key_path):
    # Enough records for a tree of three levels, then most of them deleted.
    count = 20000
    with xolsys.KeyFile(key_path, create=True) as kf:
        with kf.locked():
            for i in range(count):
                kf.insert(i % 50, i, i + 1, (i, 0, 0, 0))
        findings = kf.verify()
        assert findings["ok"] and findings["levels"] == 3 and findings["records"] == count
        array = kf.records()
        assert len(array) == count
        assert list(zip(array["id"], array["start"])) == sorted(zip(array["id"], array["start"]))
        assert (array["aux1"] == array["start"]).all()
        with kf.locked():
            for i in range(0, count, 2):
                kf.delete(i % 50, i)
        assert len(kf) == count // 2 and kf.verify()["ok"]
        assert kf.search(3, 3) == (Outcome.FOUND, Record(3, 3.0, 4.0, 3, 0, 0, 0))


def test_locked_holds_the_write_lock_against_other_processes(filled):
    script = """
        import sys, xolsys
        with xolsys.KeyFile(sys.argv[1], writable=True) as kf:
            print("open", flush=True)
            kf.insert(9, 1, 2)
            print("inserted", flush=True)
    """
    with xolsys.KeyFile(filled, writable=True) as kf:
        with kf.locked():
            with kf.locked():  # nested holds count
                writer = child(script, filled)
                wait_line(writer, "open")
                kf.insert(8, 1, 2)
            with pytest.raises(subprocess.TimeoutExpired):
                writer.wait(timeout=0.3)  # the other process waits for the lock
            assert kf.search(9, 1)[0] is Outcome.NO_RECORD
        assert writer.wait(timeout=30) == 0
        assert kf.search(9, 1)[0] is Outcome.FOUND
        assert kf.search(8, 1)[0] is Outcome.FOUND


def test_a_blocked_call_lets_other_threads_run(filled):
    holder = child(
        """
        import sys, xolsys
        with xolsys.KeyFile(sys.argv[1], writable=True) as kf, kf.locked():
            print("held", flush=True)
            sys.stdin.readline()
        """,
        filled,
        stdin=subprocess.PIPE,
    )
    wait_line(holder, "held")
    with xolsys.KeyFile(filled, writable=True) as kf:
        waiter = threading.Thread(target=kf.insert, args=(9, 1, 2))
        waiter.start()
        # This thread runs while the other waits for the lock inside the library.
        turns = 0
        deadline = time.monotonic() + 0.3
        while time.monotonic() < deadline:
            turns += 1
            time.sleep(0.001)
        assert waiter.is_alive() and turns > 10
        holder.stdin.write("\n")
        holder.stdin.flush()
        waiter.join(timeout=30)
        assert not waiter.is_alive()
        assert holder.wait(timeout=30) == 0
        assert kf.search(9, 1)[0] is Outcome.FOUND


def test_open_errors(tmp_path, filled):
    missing = str(tmp_path / "missing" / "keys.dat")
    with pytest.raises(xolsys.NotFoundError) as raised:
        xolsys.KeyFile(missing)
    assert isinstance(raised.value, FileNotFoundError) and isinstance(raised.value, xolsys.Error)
    assert raised.value.errno == errno.ENOENT and raised.value.filename == missing
    assert "cannot open the key file: No such file or directory" in str(raised.value)
    with pytest.raises(xolsys.Error) as raised:
        xolsys.KeyFile(str(tmp_path), writable=True)
    assert raised.value.errno == errno.EISDIR
    with pytest.raises(xolsys.Error) as raised:
        xolsys.KeyFile(missing, create=True)  # no folder to make it in
    assert raised.value.errno == errno.ENOENT and "cannot create the key file" in str(raised.value)
    # A name that is a symbolic link is never written through.
    link = str(tmp_path / "link.dat")
    os.symlink(filled, link)
    with pytest.raises(xolsys.Error) as raised:
        xolsys.KeyFile(link, create=True)
    assert raised.value.errno == errno.ELOOP


def test_create_makes_the_servers_empty_file_and_keeps_a_file_that_exists(filled, tmp_path):
    before = open(filled, "rb").read()
    xolsys.KeyFile(filled, create=True).close()
    assert open(filled, "rb").read() == before
    path = str(tmp_path / "new.dat")
    xolsys.KeyFile(path, create=True).close()
    data = open(path, "rb").read()
    # The root word names node -1 (offset 5096), an empty leaf.
    assert len(data) == 2 * 5096
    assert data[:4] == (-1).to_bytes(4, "little", signed=True)
    assert data[5096:5100] == data[:4] and data[5096 + 4580 : 5096 + 4584] == (1).to_bytes(4, "little")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o660


def test_read_only_and_closed(filled):
    kf = xolsys.KeyFile(filled)
    with pytest.raises(xolsys.Error) as raised:
        kf.insert(1, 1)
    assert raised.value.errno == errno.EBADF and "writable=True" in str(raised.value)
    with kf.locked():  # the read lock of a read-only file
        assert kf.search(5, 150)[0] is Outcome.FOUND
    assert not kf.verify()["recovered"]
    with kf:
        pass
    assert kf.closed
    for call in (lambda: kf.search(5, 150), lambda: len(kf), lambda: kf.records()):
        with pytest.raises(ValueError, match="closed"):
            call()
    kf.close()


def test_damaged_file_fails_with_the_checkers_reason(filled):
    with open(filled, "r+b") as f:
        f.seek(5096 + 4)  # the root's key count
        f.write((500).to_bytes(4, "little"))
    with xolsys.KeyFile(filled) as kf:
        findings = kf.verify()
        assert not findings["ok"] and findings["problem"]
        with pytest.raises(xolsys.Error) as raised:
            kf.records()
        assert raised.value.strerror == "the key file is damaged: " + findings["problem"]
        with pytest.raises(xolsys.Error) as raised:
            kf.search(5, 150)
        assert raised.value.strerror.startswith("search failed: ")
        assert raised.value.filename == filled


def test_a_journal_that_is_not_trusted_is_named(filled, tmp_path):
    # A journal whose name is a symbolic link could be anybody's file.
    target = tmp_path / "elsewhere"
    target.write_bytes(open(filled + "-journal", "rb").read())
    os.symlink(target, filled + ".link")
    os.replace(filled + ".link", filled + "-journal")
    with xolsys.KeyFile(filled, writable=True) as kf:
        with pytest.raises(xolsys.Error) as raised:
            kf.search(5, 150)
        assert "journal" in raised.value.strerror
        with pytest.raises(xolsys.Error) as raised:
            kf.insert(9, 1)
        assert "journal" in raised.value.strerror
        with pytest.raises(xolsys.Error) as raised:
            kf.records()
        assert "journal" in raised.value.strerror
        findings = kf.verify()
        assert findings["ok"] and "journal" in findings["journal"]


def test_a_file_replaced_or_removed_under_it_is_followed_by_its_name(filled, tmp_path):
    with xolsys.KeyFile(filled, writable=True) as kf:
        assert kf.search(5, 150)[0] is Outcome.FOUND
        # A new file renamed over the name, as a restore or compaction does.
        other = str(tmp_path / "other.dat")
        with xolsys.KeyFile(other, create=True) as new:
            new.insert(1, 10, 20)
        os.replace(other, filled)
        assert kf.search(5, 150)[0] is Outcome.NO_RECORD
        assert kf.search(1, 15)[0] is Outcome.FOUND
        kf.insert(2, 10)
        with kf.locked():
            kf.insert(3, 10)
        with xolsys.KeyFile(filled) as reader:
            assert list(reader.records()["id"]) == [1, 2, 3]
        os.unlink(filled)
        with pytest.raises(xolsys.NotFoundError) as raised:
            kf.insert(4, 10)
        assert "removed or replaced while open" in str(raised.value)
        assert kf.closed


def test_names_that_are_not_utf8(tmp_path):
    # File names are bytes: Python gives the undecodable ones as surrogates.
    name = os.fsdecode(os.fsencode(str(tmp_path)) + b"/keys-\xff.dat")
    with xolsys.KeyFile(name, create=True) as kf:
        kf.insert(1, 1)
        assert kf.path == name and len(kf) == 1
    assert os.path.exists(os.fsencode(name))
    missing = name + "-missing"
    with pytest.raises(xolsys.NotFoundError) as raised:
        xolsys.KeyFile(missing)
    assert raised.value.filename == missing
