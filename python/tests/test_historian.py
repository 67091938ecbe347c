"""The module beside a running history server and its tools: key files
made and read by xolkey, the configuration image as xolconfig shows it,
and the lock metrics as xolmetrics reports them."""

import os

import pytest

import xolsys
from conftest import records_of

Outcome = xolsys.Outcome


def dumped(historian, *args):
    """`xolkey dump` parsed: (id, start, end or None, aux1..aux4) per line."""
    rows = []
    for line in historian.run("xolkey", *args, "dump").stdout.splitlines():
        id, start, end, *aux = line.split(",")
        rows.append(
            xolsys.Record(int(id), float(start), None if end == "open" else float(end), *map(int, aux))
        )
    return rows


def test_key_files_shared_with_xolkey(historian):
    for words in (["5", "100", "200"], ["5", "300", "400"], ["5", "2026-01-01T00:00:00.5Z", "open"],
                  ["7", "1.25", "2.5", "1", "2", "3", "4"]):
        historian.run("xolkey", "-a", "1", "insert", *words)
    path = xolsys.config(historian.instance)["repositories"][0]["file_sets"][0]["key_file"]
    assert path == historian.key_file(1)
    with xolsys.KeyFile(path, writable=True) as kf:
        assert records_of(kf.records()) == dumped(historian, "-a", "1")
        assert kf.search(7, 2) == (Outcome.FOUND, xolsys.Record(7, 1.25, 2.5, 1, 2, 3, 4))
        assert kf.last(5).start == 1767225600.5
        # What this process changes, xolkey sees, and the other way round.
        kf.insert(8, 10, 20)
        kf.update(5, 100, 150, aux3=6)
        kf.delete(5, 300)
        with pytest.raises(xolsys.KeyExistsError):
            kf.insert(7, 1.25)
        assert historian.run("xolkey", "-a", "1", "search", "8", "15").stdout == "found 8,10.000000,20.000000,0,0,0,0\n"
        assert historian.run("xolkey", "-a", "1", "search", "5", "120").stdout.startswith("found 5,100.000000,150.000000,0,0,6,0")
        refused = historian.run("xolkey", "-a", "1", "insert", "8", "10", check=False)
        assert refused.returncode == 1 and "exists" in refused.stderr
        historian.run("xolkey", "-a", "1", "delete", "8", "10")
        assert kf.search(8, 15)[0] is Outcome.NO_RECORD
        assert records_of(kf.records()) == dumped(historian, "-a", "1")
        assert historian.run("xolkey", "verify", "--file", path).stdout.startswith("ok: 3 records")
        assert kf.verify()["records"] == 3


def test_config_is_the_live_image(historian):
    image = historian.json("xolconfig", "image", "--json")
    config = xolsys.config(historian.instance)
    assert config["instance"] == historian.instance
    assert config["server_pid"] == historian.server.pid == image["server_pid"]
    assert config["default_repository"] == image["default_repository"]
    assert len(config["repositories"]) == image["repositories"] >= 1
    for ours, theirs in zip(config["repositories"], image["repository_list"]):
        for field in ("number", "name", "path", "backup_path", "points", "backup_active"):
            assert ours[field] == theirs[field], field
        assert ours["cache_size"] == theirs["cache_size_bytes"]
        assert [(s["number"], s["path"]) for s in ours["file_sets"]] == [
            (s["number"], s["path"]) for s in theirs["file_sets"]
        ]
        for file_set in ours["file_sets"]:
            with xolsys.KeyFile(file_set["key_file"]) as kf:  # the server made it
                assert len(kf) == 0


def test_lock_metrics_are_the_reports(historian):
    assert xolsys.lock_metrics(historian.instance) == {
        "instance": historian.instance,
        "collection": "off",
        "locks": [],
    }
    historian.run("xolmetrics", "on")
    historian.stay("xolkey", "-a", "1", "insert", "5", "100", "200")
    historian.stay("xolkey", "-a", "2", "search", "5", "150")
    ours = xolsys.lock_metrics(historian.instance)
    theirs = historian.json("xolmetrics", "report", "--json")
    assert ours["collection"] == "on" and ours["buckets"] == theirs["buckets"]

    def archives(report):
        (lock,) = [lock for lock in report["locks"] if lock["lock"] == "archives"]
        return lock

    # The tools' counts are the same in both; each reader also sees its own
    # attachment, under its own name.
    ours_lock, theirs_lock = archives(ours), archives(theirs)
    assert ours_lock == theirs_lock
    assert ours_lock["repository"] == "KHORUS" and ours_lock["holds"] == 2
    assert [(p["process"], p["holds"]) for p in ours_lock["processes"]] == [("xolkey", 2)]
    per_process = archives(xolsys.lock_metrics(historian.instance, per_process=True))
    assert sorted(p["holds"] for p in per_process["processes"]) == [1, 1]
    assert all(p["pid"] in {s.pid for s in historian.stayers} for p in per_process["processes"])


def test_instance_from_the_environment_and_refusals(historian, monkeypatch, own_instance):
    # A call for another instance leaves the process's setting as it was.
    assert xolsys.config(historian.instance)["instance"] == historian.instance
    assert os.environ["XOL_INSTANCE"] == own_instance
    with pytest.raises(xolsys.Error) as raised:
        xolsys.config()  # own_instance: no server there
    assert str(raised.value).startswith(f"instance '{own_instance}': ")
    assert "no history server serves this instance" in str(raised.value)
    assert raised.value.filename is None
    with pytest.raises(xolsys.Error, match="no history server"):
        xolsys.lock_metrics()
    monkeypatch.setenv("XOL_INSTANCE", historian.instance)
    assert xolsys.config()["instance"] == historian.instance
    assert xolsys.lock_metrics()["instance"] == historian.instance
    for name in ("", "a.b", "x" * 65, "../default"):
        with pytest.raises(ValueError, match="not an instance name"):
            xolsys.config(name)
