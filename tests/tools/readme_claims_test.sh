#!/usr/bin/env bash
# The README's claims about the tools, checked against the tools as installed
# into a fresh prefix and run as a user runs them: --help and --version, the
# one-line errors and exit codes, which tool takes which standard option, the
# settings and their refusals, the file modes, the server's start and stop,
# and an instance left with nothing in /dev/shm.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
data=$(mktemp -d)
instance="claims$$"
cleanup() {
  [ -n "${server:-}" ] && kill -TERM "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$prefix" "$data"
  rm -f /dev/shm/xol."$instance" /dev/shm/xol."$instance".*
}
trap cleanup EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
bin=$prefix/bin
export XOL_INSTANCE=$instance TALX_REPOSITORY_DAT=$data TALX_REPOSITORY_PATH=$data/arcs
unset xol
failures=0
claim() {  # claim TEXT COMMAND...: the command must succeed
  local text=$1
  shift
  if ! "$@" >/dev/null 2>&1; then
    echo "claim broken: $text"
    failures=$((failures + 1))
  fi
}
# The exit code and the one stderr line of a tool run.
code_of() { "$@" >/dev/null 2>"$data/err" && echo 0 || echo $?; }
one_line_with() { [ "$(wc -l <"$data/err")" -eq 1 ] && grep -q -- "$1" "$data/err"; }

tools=(xolserver xolconfig xolkey xolmetrics xolpoints xolkeycheck)
for t in "${tools[@]}"; do
  claim "$t answers --help" sh -c "'$bin/$t' --help | grep -q usage"
  claim "$t answers --version" sh -c "'$bin/$t' --version | grep -qx '$t (xolsys) [0-9.]*'"
done

# Without a server: one line, code 1.
[ "$(code_of "$bin/xolkey" -a 1 last 3)" = 1 ] && one_line_with "xolkey: " ||
  { echo "claim broken: no server gives code 1 and one line"; failures=$((failures + 1)); }
[ "$(code_of "$bin/xolkey" -a 1 -d 5 last 3)" = 1 ] && one_line_with "see xolkey --help" ||
  { echo "claim broken: -d is a usage error naming --help"; failures=$((failures + 1)); }
[ "$(code_of env XOL_INSTANCE=a.b "$bin/xolkey" -a 1 last 3)" = 1 ] &&
  one_line_with "is not an instance name" ||
  { echo "claim broken: an instance name outside the alphabet is refused"; failures=$((failures + 1)); }

# The server: ready line, key files 0660, nothing writable by others.
"$bin/xolserver" >"$data/server.out" 2>"$data/server.err" &
server=$!
for _ in $(seq 100); do grep -q "ready" "$data/server.out" && break; sleep 0.05; done
claim "the server says ready" grep -q "xolserver: ready" "$data/server.out"
claim "key files are mode 0660" sh -c "[ \$(stat -c %a '$data/arcs/arc1/keys.dat') = 660 ]"
claim "a second server refuses" sh -c "! '$bin/xolserver' >/dev/null 2>&1"
claim "insert and search" sh -c "'$bin/xolkey' -a 1 insert 7 100 200 && '$bin/xolkey' -a 1 search 7 150 | grep -q '^found 7,100'"
claim "the journal beside the key file is not writable by others" \
  sh -c "[ -f '$data/arcs/arc1/keys.dat-journal' ] && [ \$(( 0\$(stat -c %a '$data/arcs/arc1/keys.dat-journal') & 2 )) = 0 ]"
[ "$(code_of "$bin/xolkey" -r NOPE -a 1 last 7)" = 2 ] ||
  { echo "claim broken: an unknown repository gives code 2"; failures=$((failures + 1)); }
claim "verify says ok" sh -c "'$bin/xolkey' -a 1 verify | grep -q '^ok: 1 records'"
claim "xolkeycheck says ok" sh -c "'$bin/xolkeycheck' -a 1 | grep -q '^ok: 1 records'"
claim "the configuration prints" sh -c "'$bin/xolconfig' image | grep -q KHORUS"
claim "lock-metrics collection switches on" "$bin/xolmetrics" on
claim "the metrics report runs" "$bin/xolmetrics" report
claim "openmetrics ends with # EOF" sh -c "'$bin/xolmetrics' openmetrics | tail -1 | grep -qx '# EOF'"
claim "the point share answers" "$bin/xolpoints" status
claim "no file in the data folder is writable by others" \
  sh -c "[ -z \"\$(find '$data' -perm -o+w ! -type l)\" ]"
kill -TERM "$server"
wait "$server" && stopped=0 || stopped=$?
server=
[ "$stopped" = 0 ] && grep -q "xolserver: stopped (SIGTERM)" "$data/server.out" ||
  { echo "claim broken: SIGTERM stops the server with code 0"; failures=$((failures + 1)); }
claim "the point share is saved at stop" test -f "$data/XOLPOINTSHARE.dat"
claim "a stopped instance leaves nothing in /dev/shm" \
  sh -c "! ls /dev/shm | grep -q '^xol\\.$instance\\.'"
claim "the clean-up of an empty instance succeeds" "$bin/xolserver" --clean

if [ "$failures" -ne 0 ]; then
  echo "$failures README claims broken"
  exit 1
fi
echo "every README claim checked holds for the installed tools"
