#!/usr/bin/env python3
"""records() of a large key file against its peer, `xolkey dump` parsed by
the csv module into the same numbers, in one run on one file.

    python3 python/bench/records_bench.py [--records N] [--tools DIR]

Makes a key file of N records (default 10^6: 1000 points of 1000 records,
every tenth open), then times each way of reading all of them a few times
and prints the best times and their ratio.  Run it against the build tree
with PYTHONPATH=build/python and --tools build/tools, or against an
installed package and the tools on the PATH.
"""

import argparse
import csv
import io
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

import xolsys


def make_key_file(path, count):
    points = 1000
    per_point = max(1, count // points)
    with xolsys.KeyFile(path, create=True) as kf, kf.locked():
        made = 0
        for point in range(points):
            for i in range(per_point):
                if made == count:
                    return
                start = 1_700_000_000 + 60 * i
                end = None if i % 10 == 9 else start + 59.5
                kf.insert(point, start, end, (i, point, 0, 0), allow_duplicates=True)
                made += 1


def by_records(path):
    with xolsys.KeyFile(path) as kf:
        return kf.records()


def by_dump(path, xolkey):
    text = subprocess.run(
        [xolkey, "dump", "--file", path], check=True, capture_output=True, text=True
    ).stdout
    rows = []
    for id, start, end, a1, a2, a3, a4 in csv.reader(io.StringIO(text)):
        rows.append(
            (int(id), float(start), math.nan if end == "open" else float(end),
             int(a1), int(a2), int(a3), int(a4))
        )
    return rows


def best(what, runs):
    times = []
    result = None
    for _ in range(runs):
        began = time.perf_counter()
        result = what()
        times.append(time.perf_counter() - began)
    return min(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=10**6)
    parser.add_argument("--tools", help="folder of xolkey (default: the PATH)")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    xolkey = os.path.join(args.tools, "xolkey") if args.tools else shutil.which("xolkey")
    if not xolkey or not os.access(xolkey, os.X_OK):
        sys.exit("records_bench: no xolkey found: give --tools DIR")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "keys.dat")
        began = time.perf_counter()
        make_key_file(path, args.records)
        print(f"made {args.records} records in {time.perf_counter() - began:.1f} s "
              f"({os.path.getsize(path) / 2**20:.1f} MiB)")
        ours, array = best(lambda: by_records(path), args.runs)
        theirs, rows = best(lambda: by_dump(path, xolkey), args.runs)
        last = array[-1]
        if len(array) != len(rows) or (int(last["id"]), float(last["start"])) != rows[-1][:2]:
            sys.exit("records_bench: the two ways read different records")
        print(f"records():                 {ours * 1e3:8.1f} ms  ({len(array) / ours / 1e6:.1f} M records/s)")
        print(f"xolkey dump, csv parsed:   {theirs * 1e3:8.1f} ms  ({len(rows) / theirs / 1e6:.1f} M records/s)")
        print(f"records() is {theirs / ours:.1f}x as fast (best of {args.runs} each)")


if __name__ == "__main__":
    main()
