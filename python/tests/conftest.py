"""Fixtures of the xolsys module's tests: key files, child processes, and a
history server of a test's own instance.

XOL_TOOLS_DIR names the folder of the tools (xolserver, xolkey, ...) and
XOL_LIBRARY the C library (libxolsys.so) for the tests that use them; the
module is the one Python imports (the build tree's or the installed one,
XOL_PACKAGE_DIR when set).
"""

import itertools
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import xolsys

_instances = itertools.count()


def pytest_report_header():
    return f"xolsys from {os.path.dirname(xolsys.__file__)}"


def pytest_sessionstart(session):
    # The suite runs against the package it was given (XOL_PACKAGE_DIR: an
    # installed one), never one found elsewhere on the path.
    expected = os.environ.get("XOL_PACKAGE_DIR")
    if expected and os.path.dirname(os.path.realpath(xolsys.__file__)) != os.path.realpath(expected):
        pytest.exit(f"xolsys was imported from {xolsys.__file__}, not {expected}", returncode=1)


def _setting(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set: the test command sets it")
    return value


@pytest.fixture
def key_path(tmp_path):
    """The path of a key file that does not exist yet."""
    return str(tmp_path / "keys.dat")


@pytest.fixture
def library():
    """The path of the C library, libxolsys.so."""
    return _setting("XOL_LIBRARY")


def child(script, *args, **kwargs):
    """A Python child process running `script` with this interpreter, and
    the module's path of this process."""
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        **kwargs,
    )


def wait_line(process, expected, timeout=30):
    """Reads the child's standard output until a line `expected`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if line.strip() == expected:
            return
        if not line and process.poll() is not None:
            break
    process.kill()
    pytest.fail(f"the child never said {expected!r}: {process.stderr.read()}")


class Historian:
    """A history server on an instance and data folder of its own, and the
    tools run against it."""

    def __init__(self, data, instance):
        self.tools = _setting("XOL_TOOLS_DIR")
        self.instance = instance
        self.data = data
        self.env = dict(os.environ)
        self.env.update(
            XOL_INSTANCE=instance,
            TALX_REPOSITORY_DAT=str(data),
            TALX_REPOSITORY_PATH=str(data / "arcs"),
        )
        self.env.pop("XOL_HISTORIAN_GROUP", None)
        self.server = None
        self.stayers = []

    def run(self, tool, *args, check=True, input=None):
        result = subprocess.run(
            [os.path.join(self.tools, tool), *map(str, args)],
            env=self.env,
            input=input,
            capture_output=True,
            text=True,
            timeout=60,
        )
        if check and result.returncode != 0:
            pytest.fail(f"{tool} {' '.join(map(str, args))}: {result.returncode} {result.stderr}")
        return result

    def json(self, tool, *args):
        return json.loads(self.run(tool, *args).stdout)

    def start(self):
        log = open(self.data / "server.out", "w")
        self.server = subprocess.Popen(
            [os.path.join(self.tools, "xolserver")], env=self.env, stdout=log, stderr=log
        )
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            text = (self.data / "server.out").read_text()
            if "xolserver: ready" in text:
                return
            if self.server.poll() is not None:
                break
            time.sleep(0.02)
        pytest.fail("the server did not start: " + (self.data / "server.out").read_text())

    def stay(self, *args):
        """A tool that stays attached (--stay) after its work, until stopped."""
        process = subprocess.Popen(
            [os.path.join(self.tools, args[0]), "--stay", *map(str, args[1:])],
            env=self.env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.stayers.append(process)
        wait_line(process, "staying attached until SIGINT")
        return process

    def key_file(self, file_set=1):
        """The key file of a file set of the first repository."""
        return str(self.data / "arcs" / f"arc{file_set}" / "keys.dat")

    def stop(self):
        for process in self.stayers + [self.server]:
            if process is not None and process.poll() is None:
                process.send_signal(signal.SIGINT if process is not self.server else signal.SIGTERM)
                process.wait(timeout=30)


@pytest.fixture
def historian(tmp_path, monkeypatch):
    """A running server of this test's own instance.  This process gets the
    server's data settings (logical names in stored paths expand with them)
    but keeps its own XOL_INSTANCE: tests name the instance.  Nothing of the
    instance may be left in /dev/shm afterwards."""
    instance = f"py{os.getpid()}-{next(_instances)}"
    data = tmp_path / "data"
    data.mkdir()
    h = Historian(data, instance)
    monkeypatch.setenv("TALX_REPOSITORY_DAT", h.env["TALX_REPOSITORY_DAT"])
    monkeypatch.setenv("TALX_REPOSITORY_PATH", h.env["TALX_REPOSITORY_PATH"])
    h.start()
    try:
        yield h
    finally:
        h.stop()
        left = [name for name in os.listdir("/dev/shm") if name.startswith(f"xol.{instance}")]
        for name in left:
            os.unlink(os.path.join("/dev/shm", name))
        assert not left, f"left in /dev/shm: {left}"


@pytest.fixture
def own_instance(monkeypatch):
    """An instance name of this test's own in XOL_INSTANCE, where no server runs."""
    instance = f"py{os.getpid()}-{next(_instances)}"
    monkeypatch.setenv("XOL_INSTANCE", instance)
    return instance


def records_of(array):
    """The rows of a records() array as Records (an open end None)."""
    return [
        xolsys.Record(
            int(r["id"]),
            float(r["start"]),
            None if r["end"] != r["end"] else float(r["end"]),
            int(r["aux1"]),
            int(r["aux2"]),
            int(r["aux3"]),
            int(r["aux4"]),
        )
        for r in array
    ]
