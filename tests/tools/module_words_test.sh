#!/usr/bin/env bash
# The lock-metrics report of the installed tools says what the holder of the
# longest hold was doing, in words, beside the module's name.
set -euo pipefail
instance_prefix=modwords
source "$(dirname "$0")/installed_tools.sh"
broken() {
  echo "broken: $*"
  failures=$((failures + 1))
}

start_server
"$bin/xolmetrics" names on >/dev/null
"$bin/xolmetrics" on >/dev/null
"$bin/xolkey" -a 1 insert 5 100 --stay >"$data/stay.out" &
staying=$!
for _ in $(seq 100); do grep -q "staying attached" "$data/stay.out" && break; sleep 0.05; done
report=$("$bin/xolmetrics" -r KHORUS report)
grep -q "longest hold .* by xolkey storing a record (store_event)$" <<<"$report" ||
  broken "the report says what xolkey did: $report"
"$bin/xolmetrics" names off >/dev/null
grep -q "longest hold .* by xolkey in 1043$" <<<"$("$bin/xolmetrics" -r KHORUS report)" ||
  broken "with names off the report gives the number"
kill -INT "$staying"
wait "$staying"

if [ "$failures" -ne 0 ]; then
  echo "$failures checks of the tools' words broken"
  exit 1
fi
echo "the tools say what went wrong and what processes did"
