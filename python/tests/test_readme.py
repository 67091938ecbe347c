"""The README's Python examples, run as written."""

import os
import re
import subprocess
import sys

import xolsys

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def examples():
    text = open(README).read()
    section = text[text.index("\n## Python\n") :]
    section = section[: section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def run(code, cwd, env=None):
    result = subprocess.run(
        [sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_key_file_example(tmp_path):
    out = run(examples()[0], tmp_path).splitlines()
    assert out[0].startswith("FOUND Record(id=5, start=100.0, end=200.0, aux1=1")
    assert out[1] == "1002 [10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0, 17.0, 18.0, 19.0] True"


def test_historian_example(historian, tmp_path):
    historian.run("xolmetrics", "on")
    historian.stay("xolkey", "-a", "1", "insert", "5", "100")
    out = run(examples()[1], tmp_path, historian.env)
    assert "archives KHORUS (repository 0) 1 ['xolkey']" in out.splitlines()
    with xolsys.KeyFile(historian.key_file(1)) as kf:
        assert kf.search(7, 1500)[0] is xolsys.Outcome.FOUND
