#!/usr/bin/env bash
# The Prometheus rules and the Grafana dashboard that ship with the tools.
#   monitoring_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
monitoring=$source_dir/monitoring
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "monitoring test: $*"
  exit 1
}

/usr/bin/promtool check rules "$monitoring/prometheus/xolsys-rules.yml" || fail "promtool refuses the rules"
(cd "$monitoring/prometheus" && /usr/bin/promtool test rules xolsys-rules.test.yml) ||
  fail "the rules' unit tests fail"

# Every query of the dashboard is PromQL (promtool checks it as a recording
# rule, with the dashboard's variables given values) and names only series
# the exposition or the recording rules have.
/usr/bin/python3 - "$monitoring" "$source_dir/tools/metrics/metrics_exposition.cpp" "$work/dashboard-rules.yml" <<'PY' ||
import json, re, sys
monitoring, exposition, out = sys.argv[1:]
dashboard = json.load(open(monitoring + "/grafana/dashboards/xolsys-lock-metrics.json"))
assert dashboard["uid"] and dashboard["title"], "no uid or title"
names = set()
source = open(exposition).read()
# The family names the exposition writes; a histogram's series add suffixes.
for name in re.findall(r'"(xol_[a-z_]+)"', source):
    names |= {name} | {name + s for s in ("_bucket", "_sum", "_count")}
names |= set(re.findall(r"record: (\S+)", open(monitoring + "/prometheus/xolsys-rules.yml").read()))
variables = {v["name"] for v in dashboard["templating"]["list"]}
assert {"datasource", "xol_instance", "lock"} <= variables, variables
rules = []
for panel in dashboard["panels"]:
    assert panel["datasource"]["uid"] == "${datasource}", panel["title"]
    assert panel["targets"], panel["title"]
    for target in panel["targets"]:
        expr = target["expr"]
        for used in re.findall(r"\b(xol_[a-z_:]+)", expr):
            if used not in ("xol_instance",):
                assert used in names, "%s: %s is not a series" % (panel["title"], used)
        expr = expr.replace("$__rate_interval", "5m").replace("$xol_instance", ".*").replace("$lock", ".*")
        rules.append({"record": "dashboard:query%d" % len(rules), "expr": expr})
assert any("histogram_quantile" in r["expr"] for r in rules), "no percentiles"
assert any("topk" in r["expr"] and "process" in r["expr"] for r in rules), "no busiest processes"
json.dump({"groups": [{"name": "dashboard", "rules": rules}]}, open(out, "w"))
print("monitoring test: %d dashboard queries name known series" % len(rules))
PY
  fail "the dashboard"
/usr/bin/promtool check rules "$work/dashboard-rules.yml" >/dev/null || fail "a dashboard query is not PromQL"

# Installed with the tools, the provisioning file naming the installed
# dashboards.
cmake --install "$build" --prefix "$work/prefix" --component tools >/dev/null
installed=$work/prefix/share/xolsys/monitoring
for file in prometheus/xolsys-rules.yml prometheus/xolsys-rules.test.yml \
  grafana/dashboards/xolsys-lock-metrics.json grafana/provisioning/xolsys.yaml; do
  [ -f "$installed/$file" ] || fail "$file is not installed"
done
grep -q "path: .*/xolsys/monitoring/grafana/dashboards$" "$installed/grafana/provisioning/xolsys.yaml" ||
  fail "the provisioning file does not name the dashboards: $(cat "$installed/grafana/provisioning/xolsys.yaml")"
(cd "$installed/prometheus" && /usr/bin/promtool test rules xolsys-rules.test.yml >/dev/null) ||
  fail "the installed rules' tests fail"
echo "monitoring test: rules checked and tested, dashboard checked, both installed"
