#!/usr/bin/env bash
# Every installed tool fails loudly when its output cannot be written: into
# /dev/full, and (as root) onto a small file system that fills up part way,
# the tool says "<tool>: cannot write standard output: <reason>" and exits 1.
set -euo pipefail
small=$(mktemp -d)
mounted=
extra_cleanup() {
  [ -n "$mounted" ] && umount "$small"
  rm -rf "$small"
}
instance_prefix=output
source "$(dirname "$0")/installed_tools.sh"

# expect_write_failure TARGET TOOL ARGS...: the tool's output goes to TARGET;
# it must exit 1 with the one message naming itself and the reason.
expect_write_failure() {
  local target=$1 tool=$2
  shift 2
  local code=0
  "$bin/$tool" "$@" >"$target" 2>"$data/err" || code=$?
  if [ "$code" != 1 ] ||
    ! grep -q "^$tool: cannot write standard output: No space left on device$" "$data/err"; then
    echo "broken: $tool $* into $target exited $code with: $(cat "$data/err")"
    failures=$((failures + 1))
  fi
}

for t in xolserver xolconfig xolkey xolmetrics xolpoints xolkeycheck; do
  expect_write_failure /dev/full "$t" --help
  expect_write_failure /dev/full "$t" --version
done
expect_write_failure /dev/full xolconfig print

start_server

# Enough records that a dump is far larger than a small file system.
awk 'BEGIN { print "id,start,end"; for (i = 0; i < 40000; i++) print i % 100 "," 10 * int(i / 100) + 1 "," 10 * int(i / 100) + 5 }' |
  "$bin/xolkey" -a 1 load >/dev/null

expect_write_failure /dev/full xolkey -a 1 dump
expect_write_failure /dev/full xolkeycheck -a 1 --dump
expect_write_failure /dev/full xolconfig image
expect_write_failure /dev/full xolmetrics mode
expect_write_failure /dev/full xolpoints status

# A file system that fills while the tool writes: the first part is written,
# the rest is refused, and the tool says so.
if [ "$(id -u)" = 0 ] && mount -t tmpfs -o size=1m xoltest "$small" 2>/dev/null; then
  mounted=1
  expect_write_failure "$small/dump.csv" xolkey -a 1 dump
  [ -s "$small/dump.csv" ] || { echo "broken: nothing of the dump was written"; failures=$((failures + 1)); }
  rm -f "$small/dump.csv"
  # A big file that leaves a few bytes free: help and print no longer fit.
  head -c $((1024 * 1024 - 4096)) /dev/zero >"$small/filler" 2>/dev/null || true
  while head -c 512 /dev/zero >>"$small/filler" 2>/dev/null; do :; done
  expect_write_failure "$small/config.txt" xolconfig image
  expect_write_failure "$small/help.txt" xolkey --help
  # A file the tool writes itself: refused with the reason, nothing left.
  code=0
  "$bin/xolmetrics" openmetrics "$small/metrics.prom" 2>"$data/err" || code=$?
  if [ "$code" != 1 ] ||
    ! grep -q "^xolmetrics: .*cannot write $small/metrics.prom: No space left on device" "$data/err" ||
    [ -n "$(find "$small" -name 'metrics.prom*')" ]; then
    echo "broken: openmetrics onto a full file system exited $code with: $(cat "$data/err")"
    failures=$((failures + 1))
  fi
else
  echo "not root (or no tmpfs): the full small file system is not tried"
fi

[ "$failures" = 0 ] && echo "every tool fails with the reason when its output cannot be written"
exit "$failures"
