#!/usr/bin/env bash
# The README's claims about the tools, checked against the tools as installed
# into a fresh prefix and run as a user runs them: --help and --version, the
# one-line errors and exit codes, which tool takes which standard option, the
# settings and their refusals, the file modes, the server's start and stop,
# and an instance left with nothing in /dev/shm.
set -euo pipefail
instance_prefix=claims
source "$(dirname "$0")/installed_tools.sh"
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

# The tool table, row by row.
claim "xolconfig print needs no server and prints config.dat" sh -c "'$bin/xolconfig' print | grep -q KHORUS_AGGR"
claim "xolconfig image -r names one repository" sh -c "'$bin/xolconfig' image -r KHORUS_AGGR | grep -q KHORUS_AGGR"
claim "insert with an open end, last finds it" sh -c "'$bin/xolkey' -a 1 insert 8 300.5 open && '$bin/xolkey' -a 1 last 8 | grep -qx 'found 8,300.500000,open,0,0,0,0'"
claim "search says before, after and no-record" sh -c "'$bin/xolkey' -a 1 search 7 50 | grep -q '^before ' && '$bin/xolkey' -a 1 search 7 250 | grep -q '^after ' && '$bin/xolkey' -a 1 search 9 5 | grep -qx 'no-record 9'"
claim "update sets end and aux3, aux4" sh -c "'$bin/xolkey' -a 1 update 8 300.5 400 5 6 && '$bin/xolkey' -a 1 last 8 | grep -qx 'found 8,300.500000,400.000000,0,0,5,6'"
claim "delete removes the record" sh -c "'$bin/xolkey' -a 1 delete 8 300.5 && '$bin/xolkey' -a 1 last 8 | grep -qx 'no-record 8'"
claim "load takes CSV with a header" sh -c "printf 'id,start,end\n20,10,20\n20,30,40,1,2,3,4\n' | '$bin/xolkey' -a 2 load | grep -qx 'inserted 2 records'"
claim "batch runs one operation a line" sh -c "printf 'insert 21 5\nsearch 21 6\n' | '$bin/xolkey' -a 2 batch | grep -q 'batch done: 2 operations, 0 failed'"
claim "dump lists the records in key order as CSV" sh -c "'$bin/xolkey' -a 2 dump | head -1 | grep -qx '20,10.000000,20.000000,0,0,0,0'"
claim "an empty key file is root -1 and a leaf at 5096" sh -c "[ \$(od -An -tx4 -N4 '$data/arcs/arc3/keys.dat' | tr -d ' ') = ffffffff ] && [ \$(stat -c %s '$data/arcs/arc3/keys.dat') = 10192 ]"
claim "insert refuses a key the file holds; --allow-duplicates inserts it" sh -c "! '$bin/xolkey' -a 2 insert 21 5 2>/dev/null && '$bin/xolkey' -a 2 --allow-duplicates insert 21 5 && [ \$('$bin/xolkey' -a 2 dump | grep -c '^21,5.000000,') = 2 ]"
claim "ISO 8601 times in and out" sh -c "'$bin/xolkey' -a 2 insert 22 2026-01-31T13:00:00+01:00 && '$bin/xolkey' -a 2 --iso last 22 | grep -qx 'found 22,2026-01-31T12:00:00.000000Z,open,0,0,0,0'"
claim "load --skip-existing passes over the records that exist" sh -c "printf '20,10,20\n23,1,2\n' | '$bin/xolkey' -a 2 --skip-existing load | grep -qx 'inserted 1 record, skipped 1 that exist'"
claim "load FILE writes an empty key file anew; --rebuild merges the records it holds" sh -c "printf '30,1,2\n30,5,6\n' >'$data/load.csv' && '$bin/xolkey' -a 3 load '$data/load.csv' | grep -qx 'inserted 2 records' && printf '31,1,2\n' | '$bin/xolkey' -a 3 --rebuild load | grep -qx 'inserted 1 record' && [ \$('$bin/xolkey' -a 3 dump | wc -l) = 3 ] && '$bin/xolkey' -a 3 verify | grep -q '^ok: 3 records'"
claim "backup, restore and compact keep the records" sh -c "'$bin/xolkey' -a 2 dump >'$data/before.csv' && '$bin/xolkey' -a 2 backup '$data/copy.dat' | grep -q 'done' && '$bin/xolkey' -a 2 delete 23 1 && '$bin/xolkey' -a 2 restore '$data/copy.dat' && '$bin/xolkey' -a 2 compact | grep -q 'before' && '$bin/xolkey' -a 2 dump | cmp -s - '$data/before.csv'"
claim "xolconfig set changes config.dat; --dry-run does not" sh -c "'$bin/xolconfig' set KHORUS cache_size=512 --dry-run | grep -q 'Cache Size: *512 ' && '$bin/xolconfig' print | grep -q 'Cache Size: *256 ' && '$bin/xolconfig' set KHORUS cache_size=512 2>/dev/null && '$bin/xolconfig' print | grep -q 'Cache Size: *512 '"
claim "watch redraws the report" "$bin/xolmetrics" watch 1 1
claim "report --json and image --json and status --json are JSON" sh -c "'$bin/xolmetrics' report --json | /usr/bin/python3 -m json.tool >/dev/null && '$bin/xolconfig' image --json | /usr/bin/python3 -m json.tool >/dev/null && '$bin/xolpoints' status --json | /usr/bin/python3 -m json.tool >/dev/null"
port=$((30000 + $$ % 20000))
"$bin/xolmetrics" serve --listen "127.0.0.1:$port" >"$data/serve.out" 2>&1 &
serve=$!
for _ in $(seq 100); do grep -q "serving on" "$data/serve.out" && break; sleep 0.05; done
claim "serve answers /metrics, / and /api/metrics.json on the loopback" sh -c "curl -sf -H 'Accept: application/openmetrics-text' http://127.0.0.1:$port/metrics | tail -1 | grep -qx '# EOF' && curl -sf http://127.0.0.1:$port/ | grep -q '<svg' && curl -sf http://127.0.0.1:$port/api/metrics.json | grep -q '\"instance\"'"
kill -TERM "$serve"
wait "$serve" || true
claim "openmetrics replaces FILE" sh -c "'$bin/xolmetrics' openmetrics '$data/lock.prom' && tail -1 '$data/lock.prom' | grep -qx '# EOF'"
claim "metrics administration" sh -c "'$bin/xolmetrics' mode && '$bin/xolmetrics' clear && '$bin/xolmetrics' sweep && '$bin/xolmetrics' names on && '$bin/xolmetrics' off && '$bin/xolmetrics' buckets 10,20,30,40 && '$bin/xolmetrics' buckets | grep -q 'buckets:'"
claim "point-share commands" sh -c "'$bin/xolpoints' add 0 2 1 2 3 4 5 6 7 | grep -q '^added entry' && '$bin/xolpoints' check && '$bin/xolpoints' save && '$bin/xolpoints' load && '$bin/xolpoints' remove 0 0"
claim "a bad historian group makes creates fail with -2502" \
  sh -c "! env XOL_HISTORIAN_GROUP=xol-no-such-group XOL_INSTANCE=${instance}g '$bin/xolserver' 2>&1 | grep -q -- '-2502' && exit 1 || exit 0"
claim "files the library rewrites are 0644" sh -c "for f in config.dat tune.dat message.log; do [ ! -e '$data'/\$f ] || [ \$(stat -c %a '$data'/\$f) = 644 ] || exit 1; done"
claim "no file in the data folder is writable by others" \
  sh -c "[ -z \"\$(find '$data' -perm -o+w ! -type l)\" ]"
kill -TERM "$server"
wait "$server" && stopped=0 || stopped=$?
server=
[ "$stopped" = 0 ] && grep -q "xolserver: stopped (SIGTERM)" "$data/server.out" ||
  { echo "claim broken: SIGTERM stops the server with code 0"; failures=$((failures + 1)); }
claim "the point share is saved at stop" test -f "$data/XOLPOINTSHARE.dat"
claim "the saved point share is 0644" sh -c "[ \$(stat -c %a '$data/XOLPOINTSHARE.dat') = 644 ]"

# The registry store and the group share; the shared disk and data root.
mkdir -p "$data/reg" "$data/disk" "$data/shares/HOST1/TALXg7His"
printf '# a comment\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Talaxis\\5.0\\HIST]\n"groupid"="7"\n' \
  >"$data/registry.txt"
claim "the registry's group id names the group share; print makes no folder" sh -c "
  TALX_REPOSITORY_DAT='$data/reg' XOL_REGISTRY_FILE='$data/registry.txt' QUORIM_GROUP_NAME=HIST \
    TALAXIS_VERSION=5.0 COMPUTERNAME=HOST1 XOL_SHARE_ROOT='$data/shares' '$bin/xolconfig' print |
    grep -q 'File Path: *.*(stored as \"\\\\\\\\HOST1\\\\TALXg7His\\\\\")\$' && ! test -d '$data/shares/HOST1/TALXg7His/arc1'"
claim "a shared disk puts the default repository below the data root" sh -c "
  TALX_REPOSITORY_DAT='$data/disk' XOL_SHARED_DISK='$data/disk' TALX_HISTORIAN_DATA_ROOT=/srv/root \
    '$bin/xolconfig' print | grep -q 'File Path: *.srv.root.arcs. (stored as'"

# The defaults of the settings, in a mount namespace of their own (fresh
# /var/lib and /dev/shm), so the machine's own are not touched.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && unshare -m true 2>/dev/null; then
  claim "without settings: instance default, data in /var/lib/xolsys" unshare -m sh -c "
    mount -t tmpfs none /var/lib && mount -t tmpfs none /dev/shm &&
    env -u XOL_INSTANCE -u TALX_REPOSITORY_DAT -u TALX_REPOSITORY_PATH '$bin/xolserver' >/var/lib/out 2>&1 &
    for i in \$(seq 100); do grep -q ready /var/lib/out && break; sleep 0.05; done
    test -f /var/lib/xolsys/config.dat && test -f /var/lib/xolsys/arcs/arc1/keys.dat &&
    test -e /dev/shm/xol.default.XOLSharedMemory && kill -TERM \$! && wait \$!"
  claim "an empty logical name counts as unset; print writes nothing" unshare -m sh -c "
    mount -t tmpfs none /var/lib &&
    TALX_REPOSITORY_DAT= TALX_REPOSITORY_PATH= '$bin/xolconfig' print 2>&1 |
      grep -q 'File Path: */var/lib/xolsys/arcs/ ' &&
    ! test -e /var/lib/xolsys"
else
  echo "the defaults' claims need root and unshare; not checked here"
fi
claim "a stopped instance leaves nothing in /dev/shm" \
  sh -c "! ls /dev/shm | grep -q '^xol\\.$instance\\.'"
claim "the clean-up of an empty instance succeeds" "$bin/xolserver" --clean

if [ "$failures" -ne 0 ]; then
  echo "$failures README claims broken"
  exit 1
fi
echo "every README claim checked holds for the installed tools"
