"""The module beside other processes that write the same key file through
the C library: searches and records while a writer inserts, and a writer
killed in the middle of its changes."""

import os
import random
import signal
import time

import pytest

import xolsys
from conftest import child, wait_line

Outcome = xolsys.Outcome

# A writer through the C library alone (ctypes, no part of this module):
# inserts point 9's records [10 i, 10 i + 5) for i = 0, 1, ... in order,
# telling each 500th, until told to stop or killed.
C_WRITER = """
    import ctypes, sys
    library = ctypes.CDLL(sys.argv[1])
    class Timestamp(ctypes.Structure):
        _fields_ = [("seconds", ctypes.c_int32), ("microseconds", ctypes.c_int32)]
    class KeyRecord(ctypes.Structure):
        _fields_ = [("id", ctypes.c_int32), ("start", Timestamp), ("end", Timestamp),
                    ("aux", ctypes.c_int32 * 4)]
    fd = library.vyr_openf(sys.argv[2].encode(), 2, 0)
    assert fd >= 0
    count = int(sys.argv[3])
    for i in range(count):
        record = KeyRecord(9, Timestamp(10 * i, 0), Timestamp(10 * i + 5, 0), (i, 0, 0, 0))
        if library.xol_btree_insert(fd, ctypes.byref(record)) != 0:
            sys.exit("insert failed")
        if i % 500 == 0:
            print(i, flush=True)
    print("done", flush=True)
"""


def written(path):
    """How many of point 9's records the file holds, checking they are the
    first ones in order."""
    with xolsys.KeyFile(path) as kf:
        starts = kf.records(id=9)["start"]
    assert list(starts) == [10 * i for i in range(len(starts))]
    return len(starts)


def test_searches_beside_a_writer_process(key_path, library):
    count = 40000
    xolsys.KeyFile(key_path, create=True).close()
    writer = child(C_WRITER, library, key_path, count)
    wait_line(writer, "0")
    rng = random.Random(1)
    checked = 0
    with xolsys.KeyFile(key_path) as kf:
        while writer.poll() is None or checked == 0:
            # Records only ever come: what a search saw stays seen.
            floor = len(kf.records(id=9))
            assert list(kf.records(id=9)["start"][:floor]) == [10 * i for i in range(floor)]
            for _ in range(200):
                i = rng.randrange(count)
                outcome, record = kf.search(9, 10 * i + 2)
                if i < floor:
                    assert outcome is Outcome.FOUND
                if outcome is Outcome.FOUND:
                    assert record == xolsys.Record(9, 10.0 * i, 10.0 * i + 5, i, 0, 0, 0)
                else:
                    # Not written yet: the search ends after the last record written.
                    assert outcome in (Outcome.AFTER_LAST, Outcome.NO_RECORD)
                checked += 1
        assert writer.wait() == 0, writer.stderr.read()
        assert len(kf) == count
        assert kf.verify()["ok"]
        assert all(kf.search(9, 10 * i + 4)[0] is Outcome.FOUND for i in range(0, count, 97))


def test_a_writer_killed_in_its_changes_leaves_a_sound_file(key_path, library):
    xolsys.KeyFile(key_path, create=True).close()
    for round in range(3):
        writer = child(C_WRITER, library, key_path, 10**6)
        wait_line(writer, "500")
        time.sleep(0.01 * round)
        os.kill(writer.pid, signal.SIGKILL)
        writer.wait()
        # Whatever the writer was doing, the file holds a prefix of its
        # records, and the next change (this one) goes on from there.
        with xolsys.KeyFile(key_path, writable=True) as kf:
            findings = kf.verify()
            assert findings["ok"], findings["problem"]
            held = written(key_path)
            assert held >= 501
            kf.insert(10, round)
            assert kf.search(10, round)[0] is Outcome.FOUND
        with xolsys.KeyFile(key_path, writable=True) as kf:
            # Start over for the next round.
            with kf.locked():
                for i in range(held):
                    kf.delete(9, 10 * i)
            assert len(kf.records(id=9)) == 0
