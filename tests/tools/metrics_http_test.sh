#!/usr/bin/env bash
# The lock metrics as a monitoring system and a person get them, from the
# real server and tools of a build: `xolmetrics serve` scraped over the
# loopback while six utilities take locks, its exposition checked by the
# Prometheus tools (promtool, and the Python client's OpenMetrics parser),
# an executable whose name is not UTF-8, two instances writing one text-file
# folder; short-lived utilities coming and going while it is scraped several
# times a second and by Prometheus itself, without any series going down;
# slow clients beside scrapes; and the live page in headless Chromium.
#   metrics_http_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
tools=$build/tools
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
python=/usr/bin/python3
work=$(mktemp -d)
export xol=$source_dir
pids=()
port=$((20000 + $$ % 20000))
base=http://127.0.0.1:$port

# Stops the utilities first and the servers last, each waited for, so that
# every object goes with its last holder.
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  for name in a b; do on "$name" "$tools/xolserver" --clean >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "metrics http test: $*"
  exit 1
}

# An instance of its own, with its data folder: `on NAME command...`.
on() {
  local name=$1
  shift
  XOL_INSTANCE=mhttp$$$name TALX_REPOSITORY_DAT=$work/$name TALX_REPOSITORY_PATH=$work/$name/arcs \
    XOL_REGISTRY_FILE=$work/none "$@"
}

# The same for a background process: `run_on NAME command... &` makes $! the
# command itself (the function's subshell becomes it), so signals reach it.
run_on() {
  local name=$1
  shift
  XOL_INSTANCE=mhttp$$$name TALX_REPOSITORY_DAT=$work/$name TALX_REPOSITORY_PATH=$work/$name/arcs \
    XOL_REGISTRY_FILE=$work/none exec "$@"
}

wait_for_text() {  # FILE TEXT
  for _ in $(seq 300); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  fail "no '$2' in $1: $(cat "$1" 2>/dev/null)"
}

# Collection from the server's start: a with the option, b with the
# setting of the service's environment file; a setting that is neither 1
# nor 0 is refused rather than taken as off.
mkdir -p "$work/a" "$work/b"
if XOL_LOCK_METRICS=yes on a "$tools/xolserver" >"$work/bad.out" 2>&1; then fail "XOL_LOCK_METRICS=yes was taken"; fi
grep -q "XOL_LOCK_METRICS is 'yes'" "$work/bad.out" || fail "the bad setting: $(cat "$work/bad.out")"
run_on a "$tools/xolserver" --lock-metrics >"$work/a.server" 2>&1 &
pids+=($!)
XOL_LOCK_METRICS=1 run_on b "$tools/xolserver" >"$work/b.server" 2>&1 &
pids+=($!)
for name in a b; do
  wait_for_text "$work/$name.server" "xolserver: ready"
  grep -q "(collecting)" "$work/$name.server" || fail "server $name: $(cat "$work/$name.server")"
  [ "$(on "$name" "$tools/xolmetrics" mode)" = on ] || fail "server $name started with collection off"
  on "$name" "$tools/xolmetrics" names on >/dev/null
done
# A backup copy for the endpoint's backup series (serve reads the key files
# and backups as it starts).
on a "$tools/xolkey" -a 1 insert 1 1 >/dev/null
on a "$tools/xolkey" -a 1 backup >/dev/null

start_serve() {
  run_on a "$tools/xolmetrics" serve --listen "127.0.0.1:$port" --refresh=1 --trend=1 >"$work/serve.out" 2>&1 &
  serve=$!
  pids+=($serve)
  wait_for_text "$work/serve.out" "serving on $base/"
}
start_serve

# A second serve on the port is refused, with the system's reason, and the
# first one goes on answering.
if on a "$tools/xolmetrics" serve --listen "127.0.0.1:$port" >"$work/second.out" 2>&1; then
  fail "a second serve on the port started"
fi
grep -q "xolmetrics: cannot listen on 127.0.0.1:$port: address already in use" "$work/second.out" ||
  fail "the second serve: $(cat "$work/second.out")"
curl -sf "$base/metrics" >/dev/null || fail "the first serve stopped answering"
# Every listen failure says why: an address of no interface here, a name
# that does not resolve.
for address in 192.0.2.1:9747 nosuchhost.invalid:9747; do
  if on a "$tools/xolmetrics" serve --listen "$address" >"$work/nolisten.out" 2>&1; then fail "serve listened on $address"; fi
  grep -qE "^xolmetrics: cannot listen on $address: [a-z]{4}" "$work/nolisten.out" ||
    fail "no reason for $address: $(cat "$work/nolisten.out")"
done

# A utility whose executable name is not UTF-8 (the byte 0xFF).
odd=$work/xol$'\xff'key
cp "$tools/xolkey" "$odd"
run_on a "$odd" -a 1 --stay insert 5 100 >"$work/odd.out" 2>&1 &
pids+=($!)
wait_for_text "$work/odd.out" "staying attached"

archive_holds() {  # the archives locks' hold count in a scrape
  curl -sf -H 'Accept: application/openmetrics-text; version=1.0.0' "$base/metrics" |
    "$python" -c '
import sys
from prometheus_client.openmetrics.parser import text_string_to_metric_families
total = 0
for family in text_string_to_metric_families(sys.stdin.read()):
    for s in family.samples:
        if s.name == "xol_lock_hold_seconds_count" and s.labels.get("lock") == "archives":
            total += s.value
print(int(total))'
}

# Six utilities taking the archives lock; the scrapes see the counts grow.
for i in 1 2 3 4 5 6; do
  for n in $(seq 4000); do echo "search 5 $((n % 300))"; echo "insert $((10 * i)) $n"; done >"$work/ops$i"
  run_on a "$tools/xolkey" -a 1 --stay batch <"$work/ops$i" >"$work/worker$i.out" 2>&1 &
  pids+=($!)
done
first=$(archive_holds)
second=$first
for _ in $(seq 100); do
  sleep 0.1
  second=$(archive_holds)
  [ "$second" -gt "$first" ] && break
done
[ "$second" -gt "$first" ] || fail "the archives hold count did not grow ($first, then $second)"
for i in 1 2 3 4 5 6; do wait_for_text "$work/worker$i.out" "staying attached"; done
echo "scrapes while six utilities worked: $first, then $second archives holds"

# The exposition, in both formats, for the Prometheus tools.
curl -sf -D "$work/om.headers" -H 'Accept: application/openmetrics-text; version=1.0.0' \
  "$base/metrics" >"$work/om.txt"
grep -qi '^content-type: application/openmetrics-text; version=1.0.0' "$work/om.headers" ||
  fail "OpenMetrics content type: $(cat "$work/om.headers")"
curl -sf -D "$work/prom.headers" "$base/metrics" >"$work/prom.txt"
grep -qi '^content-type: text/plain; version=0.0.4' "$work/prom.headers" || fail "text format content type"
tail -1 "$work/om.txt" | grep -qx '# EOF' || fail "the OpenMetrics exposition does not end with # EOF"
grep -q '# EOF' "$work/prom.txt" && fail "the text format holds # EOF"
# promtool reads the text format; the OpenMetrics parser below reads the other
# (whose counter families are named without the _total of their samples).
/usr/bin/promtool check metrics <"$work/prom.txt" || fail "promtool refuses prom.txt"
"$python" - "$work/om.txt" <<'EOF' || fail "the OpenMetrics parser refuses the exposition"
import sys
from prometheus_client.openmetrics.parser import text_string_to_metric_families
samples = [s for f in text_string_to_metric_families(open(sys.argv[1], encoding="utf-8").read()) for s in f.samples]
assert all(s.labels.get("xol_instance") for s in samples), "a series without the xol_instance label"
assert not any("instance" in s.labels for s in samples), "an instance label, which is Prometheus's own"
assert not any("pid" in s.labels for s in samples), "a pid label without --per-process"
assert any(s.labels.get("process") == "xol\\xFFkey" for s in samples), "the 0xFF name is not escaped"
names = [s.labels.get("process") for s in samples if s.name == "xol_lock_hold_seconds_count" and s.labels.get("repository") == "KHORUS"]
assert names.count("xolkey") == 1, "the six xolkey processes are not one series"
# What exporters carry: the build, the start, the key files, the backups, the process.
one = lambda name, **labels: [s for s in samples if s.name == name and all(s.labels.get(k) == v for k, v in labels.items())]
assert one("xol_build_info") and one("xol_build_info")[0].labels["version"], "no xol_build_info"
assert one("xol_server_start_time_seconds")[0].value > 1.6e9, "no server start time"
for name in ("xol_key_file_size_bytes", "xol_key_file_fill_ratio"):
    assert one(name, repository="KHORUS", file_set="1") and one(name, repository="KHORUS_AGGR", file_set="1"), name
assert one("xol_key_file_size_bytes", repository="KHORUS", file_set="1")[0].value >= 5100
assert 0 <= one("xol_key_file_fill_ratio", repository="KHORUS", file_set="1")[0].value <= 1
assert one("xol_last_backup_timestamp_seconds", repository="KHORUS", file_set="1")[0].value > 1.6e9
assert not one("xol_last_backup_timestamp_seconds", repository="KHORUS_AGGR"), "a backup never made"
for name in ("process_cpu_seconds_total", "process_start_time_seconds", "process_resident_memory_bytes",
             "process_open_fds", "process_max_fds"):
    assert one(name), name
EOF

# Two instances, one text-file folder: a file each, no series twice.
mkdir "$work/textfiles"
for name in a b; do on "$name" "$tools/xolmetrics" openmetrics "$work/textfiles"; done
[ -f "$work/textfiles/xolsys-mhttp$$a.prom" ] && [ -f "$work/textfiles/xolsys-mhttp$$b.prom" ] ||
  fail "no file per instance: $(ls "$work/textfiles")"
"$python" - "$work/textfiles" <<'EOF' || fail "the two instances' series collide"
import os, sys
from prometheus_client.openmetrics.parser import text_string_to_metric_families
seen = set()
for name in os.listdir(sys.argv[1]):
    for family in text_string_to_metric_families(open(os.path.join(sys.argv[1], name)).read()):
        for s in family.samples:
            key = (s.name, tuple(sorted(s.labels.items())))
            assert key not in seen, key
            seen.add(key)
EOF
/usr/bin/promtool check metrics <"$work/textfiles/xolsys-mhttp$$b.prom" || fail "promtool refuses b"

# Only the three routes, and nothing written: every method but GET and HEAD
# is refused, with a body or without.
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/elsewhere")" = 404 ] || fail "another route answers"
[ "$(curl -s -o /dev/null -w '%{http_code}' -I "$base/metrics")" = 200 ] || fail "HEAD is refused"
for method in POST PUT PATCH DELETE OPTIONS TRACE; do
  for body in "" "-d on"; do
    # shellcheck disable=SC2086
    code=$(curl -s -o /dev/null -w '%{http_code}' -X "$method" $body "$base/metrics")
    [ "$code" = 405 ] || fail "$method ${body:+with a body }answers $code"
  done
done

# Exact counts over processes that end: thirty searches, each its own
# process, and a clear, which sends nothing back down.
served_holds() {  # REPOSITORY: the served archives hold count of xolkey
  curl -sf "$base/metrics" | sed -n "s/^xol_lock_hold_seconds_count{.*repository=\"$1\",process=\"xolkey\"} //p"
}
before=$(served_holds KHORUS_AGGR)
for n in $(seq 30); do on a "$tools/xolkey" -r KHORUS_AGGR -a 1 search 5 "$n" >/dev/null 2>&1 || true; done
sleep 0.3
after=$(served_holds KHORUS_AGGR)
[ "$after" = $((${before:-0} + 30)) ] || fail "thirty short searches counted as $((after - ${before:-0}))"
# Their entries are free again: the table shows no counts of an ended process
# (those are the only series without a pid per process).
ended_series() {
  on a "$tools/xolmetrics" openmetrics --live --per-process |
    "$python" -c '
import sys
from prometheus_client.openmetrics.parser import text_string_to_metric_families
print(sum(1 for f in text_string_to_metric_families(sys.stdin.read()) for s in f.samples
          if s.name == "xol_lock_hold_seconds_count" and "pid" not in s.labels))'
}
[ "$(ended_series)" = 0 ] || fail "the server left the entries of ended processes in the table"
on a "$tools/xolmetrics" clear >/dev/null
sleep 0.3
[ "$(served_holds KHORUS_AGGR)" = "$after" ] || fail "the clear sent the served count down or up"
echo "thirty utilities that ended: counted exactly, and kept over a clear"

# serve restarted between utilities: the server kept counting, so nothing
# is lost, neither what ran before nor what ran while serve was down.
before=$(served_holds KHORUS_AGGR)
kill -TERM "$serve"
wait "$serve" || fail "serve did not stop cleanly"
for n in $(seq 20); do on a "$tools/xolkey" -r KHORUS_AGGR -a 1 search 5 "$n" >/dev/null 2>&1 || true; done
start_serve
sleep 0.3
after=$(served_holds KHORUS_AGGR)
[ "$after" = $((before + 20)) ] || fail "over a restart of serve: $before, then $after (not $((before + 20)))"
echo "serve restarted with twenty utilities in between: $before, then $after holds"

# One set of totals: the report, its JSON and the endpoint's JSON agree at
# one moment (the archives locks: the server's own samples keep taking the
# event-queue lock), and the report counts ended processes too.
on a "$tools/xolmetrics" report >"$work/report.txt"
on a "$tools/xolmetrics" report --json >"$work/report.json"
curl -sf "$base/api/metrics.json" >"$work/served.json"
"$python" - "$work/report.txt" "$work/report.json" "$work/served.json" <<'EOF' || fail "report and endpoint disagree"
import json, sys
text = open(sys.argv[1], encoding="utf-8", errors="surrogateescape").read()
report, served = (json.load(open(p)) for p in sys.argv[2:4])
def archives(doc):
    return {l["label"]: (l["waits"], l["holds"], l["wait_buckets"], l["hold_buckets"])
            for l in doc["locks"] if l["lock"] == "archives"}
a, b = archives(report), archives(served)
assert a and a == b, (a, b)
for label, (waits, holds, _, _) in a.items():
    line = f"{label}\n  waits {waits} ("
    assert line in text and f"holds {holds} (" in text.split(line, 1)[1].split("\n", 1)[0], (label, text)
assert "every process since the server started" in text, text
EOF

# Prometheus itself scrapes the endpoint every second, while utilities come
# and go and the endpoint is scraped five times a second.
prom_port=$((port + 1))
cat >"$work/prometheus.yml" <<EOF_CONFIG
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - $source_dir/monitoring/prometheus/xolsys-rules.yml
scrape_configs:
  - job_name: xolsys
    static_configs:
      - targets: ["127.0.0.1:$port"]
EOF_CONFIG
/usr/bin/prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:$prom_port" --log.level=error >"$work/prometheus.out" 2>&1 &
pids+=($!)
churn() {
  local end=$((SECONDS + 5)) n=0
  while [ "$SECONDS" -lt "$end" ]; do
    on a "$tools/xolkey" -a 1 search 5 $((n % 300)) >/dev/null 2>&1 || true
    on a "$tools/xolkey" -r KHORUS_AGGR -a 1 insert 9 "$n" >/dev/null 2>&1 || true
    n=$((n + 1))
  done
}
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$prom_port/-/ready" >/dev/null 2>&1 && break; sleep 0.1; done
churn &
churner=$!
pids+=($churner)
"$python" "$source_dir/tests/tools/metrics_endpoint_check.py" grow "$base" 5
wait "$churner" || true
sleep 1.5
query() {  # PROMQL: the value of its single result, or "none"
  curl -sf "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1" |
    "$python" -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "none")'
}
[ "$(query 'up{job="xolsys"}')" = 1 ] || fail "Prometheus cannot scrape the endpoint: $(cat "$work/prometheus.out")"
series=$(query "count({__name__=~\"xol_lock_.*_count\",xol_instance=\"mhttp$$a\",instance=\"127.0.0.1:$port\"})")
[ "$series" != none ] && [ "$series" -gt 0 ] || fail "Prometheus has no series with both instance labels"
resets_of() { echo "sum(resets(xol_lock_wait_seconds_$1[1m])) + sum(resets(xol_lock_hold_seconds_$1[1m]))"; }
resets=$(query "$(resets_of count) + $(resets_of sum) + $(resets_of bucket)")
[ "$resets" = 0 ] || fail "Prometheus saw $resets counter resets"
longest=$(query 'max(max_over_time(xol_lock_longest_hold_seconds{lock="archives"}[1m]))')
"$python" -c "import sys; sys.exit(0 if float('$longest') > 0 else 1)" ||
  fail "Prometheus never saw a longest hold ($longest)"
# The shipped recording rules find their series in the real exposition.
for rule in 'xol_lock:hold_seconds:rate5m' 'xol_lock:wait_seconds:p99_5m'; do
  for _ in $(seq 50); do
    recorded=$(query "count($rule{xol_instance=\"mhttp$$a\",lock=\"archives\"})")
    [ "$recorded" != none ] && break
    sleep 0.2
  done
  [ "$recorded" != none ] || fail "the recording rule $rule records nothing"
done
echo "Prometheus scraped $series series: resets(...) $resets, longest archives hold $longest s"

# Slow clients, more of them than the endpoint keeps open, beside scrapes.
"$python" "$source_dir/tests/tools/metrics_endpoint_check.py" slow "$base"
curl -sf "$base/api/metrics.json" | "$python" -c 'import json,sys; d=json.load(sys.stdin); assert d["instance"] and d["locks"]' ||
  fail "the JSON"

# The page in a real browser.
"$python" "$source_dir/tests/tools/metrics_page_check.py" "$base" "$build/metrics-page.png"

kill -TERM "$serve"
code=0
wait "$serve" || code=$?
[ "$code" = 0 ] || fail "serve ended with $code: $(cat "$work/serve.out")"
grep -q "stopped serving" "$work/serve.out" || fail "serve did not say it stopped"
# With serve gone the history server still collects: an ended process's
# entry is freed at its next sample.
on a "$tools/xolkey" -a 1 search 5 1 >/dev/null 2>&1 || true
sleep 0.3
[ "$(ended_series)" = 0 ] || fail "an ended process's counts stayed in the table after serve stopped"
echo "metrics http test: every check passed"
