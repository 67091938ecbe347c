#!/usr/bin/env bash
# The key-file commands an operator reaches for (as with sqlite3, mdb_dump,
# mdb_copy and mdb_stat), on the tools installed into a fresh prefix: dump
# of one point over a span of time, verify --json, backup --compact, what
# stat says compaction gives back, --progress off a terminal, a folder named
# as a key file, and compaction and restore keeping the key file's owner,
# group and mode.
set -euo pipefail
instance_prefix=keycmd
source "$(dirname "$0")/installed_tools.sh"
broken() {
  echo "broken: $*"
  failures=$((failures + 1))
}
# code_of COMMAND...: its exit code; standard output in $data/out, standard
# error in $data/err.
code_of() { "$@" >"$data/out" 2>"$data/err" && echo 0 || echo $?; }
json_field() { python3 -c "import json, sys; print(json.load(open(sys.argv[1]))$2)" "$1"; }

start_server
# Points 1 to 3, records of 10 s each from 1000 on; point 2's last one open.
{
  echo "id,start,end"
  for p in 1 2 3; do
    for i in $(seq 0 19); do echo "$p,$((1000 + 10 * i)),$((1009 + 10 * i))"; done
  done
  echo "2,1200,open"
} | "$bin/xolkey" -a 1 load >/dev/null

# dump: one point, a span (a record that covers FROM is listed, an open one
# lasts), both bounds included; a bad bound is a usage error.
while IFS='|' read -r options expected; do
  # shellcheck disable=SC2086
  got=$("$bin/xolkey" -a 1 dump $options | cut -d, -f1,2 | tr '\n' ' ')
  [ "$got" = "$expected" ] || broken "dump $options gave '$got', not '$expected'"
done <<'CASES'
--id 3 --from 1180|3,1180.000000 3,1190.000000 
--id 2 --from 1195 --to 1250|2,1190.000000 2,1200.000000 
--id 1 --from 1005 --to 1010|1,1000.000000 1,1010.000000 
--id 1 --to 999|
--from=1199 --to=1200|1,1190.000000 2,1190.000000 2,1200.000000 3,1190.000000 
--id 4|
CASES
[ "$("$bin/xolkey" -a 1 dump --id 2 | wc -l)" = 21 ] || broken "dump --id 2 lists its 21 records"
for bad in "--from 20 --to 10|lies after --to" "--id x|'x' is not a 32-bit number" \
  "--from yesterday|is neither SECONDS" "--to|--to takes a value"; do
  # shellcheck disable=SC2086
  [ "$(code_of "$bin/xolkey" -a 1 dump ${bad%%|*})" = 1 ] && [ "$(wc -l <"$data/err")" = 1 ] &&
    grep -q -- "${bad#*|}.*; see xolkey --help" "$data/err" ||
    broken "dump ${bad%%|*} is a usage error saying '${bad#*|}': $(cat "$data/err")"
done
[ "$(code_of "$bin/xolkey" -a 1 verify --id 2)" = 1 ] && grep -q "does not belong to verify" "$data/err" ||
  broken "--id is refused outside dump: $(cat "$data/err")"

# verify --json: the verdict as one object; keys stored more than once exit
# 3 and are listed; a damaged copy exits 1 with ok false and the problem.
[ "$(code_of "$bin/xolkey" -a 1 verify --json)" = 0 ] || broken "verify --json exits 0"
[ "$(json_field "$data/out" '["records"]')" = 61 ] && [ "$(json_field "$data/out" '["ok"]')" = True ] ||
  broken "verify --json says ok with 61 records: $(cat "$data/out")"
"$bin/xolkey" -a 2 insert 7 100 >/dev/null
"$bin/xolkey" -a 2 --allow-duplicates insert 7 100 >/dev/null
[ "$(code_of "$bin/xolkey" -a 2 verify --json)" = 3 ] &&
  [ "$(json_field "$data/out" '["repeats"][0]["records"]')" = 2 ] &&
  [ "$(json_field "$data/out" '["repeats"][0]["id"]')" = 7 ] ||
  broken "verify --json lists the repeated key with exit 3: $(cat "$data/out")"
cp "$data/arcs/arc1/keys.dat" "$data/damaged.dat"
printf '\x01\x00\x00\x00' | dd of="$data/damaged.dat" bs=1 count=4 conv=notrunc 2>/dev/null
[ "$(code_of "$bin/xolkey" verify --json --file "$data/damaged.dat")" = 1 ] &&
  [ "$(json_field "$data/out" '["ok"]')" = False ] && [ -n "$(json_field "$data/out" '["problem"]')" ] &&
  grep -q "is damaged" "$data/err" ||
  broken "verify --json of a damaged file: ok false, the problem, exit 1: $(cat "$data/out" "$data/err")"

# A folder named as the key file is said to be one, with the key file in it.
for tool in "xolkey verify" "xolkey stat" "xolkeycheck"; do
  # shellcheck disable=SC2086
  [ "$(code_of "$bin/"$tool --file "$data/arcs/arc1")" = 1 ] && [ "$(wc -l <"$data/err")" = 1 ] &&
    grep -q "arc1 is a folder, not a key file (its key file is .*arc1/keys.dat)" "$data/err" ||
    broken "$tool --file FOLDER says it is a folder: $(cat "$data/err")"
done

# stat says what compaction gives back; backup --compact writes the copy
# compacted (the records of the file, the size stat foretold) and leaves
# the key file as it is; compact then makes the file that size.
# A load into a file that holds a record inserts one by one, which leaves
# the leaves about half full.
"$bin/xolkey" -a 3 insert 100 1 >/dev/null
"$bin/xolkey" -a 3 load <<<"$(awk 'BEGIN { for (i = 1; i < 30000; i++) print i % 100 "," 10 * int(i / 100) + 1 "," 10 * int(i / 100) + 5 }')" >/dev/null
keys=$data/arcs/arc3/keys.dat
"$bin/xolkey" -a 3 stat --json >"$data/stat.json"
size=$(stat -c %s "$keys")
reclaimable=$(json_field "$data/stat.json" '["reclaimable_bytes"]')
compacted=$(json_field "$data/stat.json" '["compacted_bytes"]')
[ "$((size - reclaimable))" = "$compacted" ] && [ "$reclaimable" -gt "$((size / 3))" ] ||
  broken "stat's reclaimable_bytes $reclaimable of $size after a load (compacted $compacted)"
"$bin/xolkey" -a 3 stat | grep -q "^reclaimable: *$reclaimable bytes .*(compact makes the file $compacted bytes" ||
  broken "stat's text names what compaction gives back: $("$bin/xolkey" -a 3 stat)"
[ "$(code_of "$bin/xolkey" -a 3 backup --compact "$data/compact.dat")" = 0 ] &&
  grep -q "compacted copy done: 30000 records, $compacted bytes" "$data/out" ||
  broken "backup --compact: $(cat "$data/out" "$data/err")"
[ "$(stat -c %s "$data/compact.dat")" = "$compacted" ] && [ "$(stat -c %s "$keys")" = "$size" ] ||
  broken "the compacted copy has the size stat foretold and the key file stays"
cmp -s <("$bin/xolkey" -a 3 dump) <("$bin/xolkey" dump --file "$data/compact.dat") ||
  broken "the compacted copy holds the key file's records"
"$bin/xolkey" verify --file "$data/compact.dat" | grep -q "^ok: 30000 records" ||
  broken "the compacted copy passes the checks"
[ "$(stat -c %a "$data/compact.dat")" = "$(stat -c %a "$keys")" ] ||
  broken "the compacted copy has the key file's mode"
mkdir "$data/folder"
[ "$(code_of "$bin/xolkey" -a 3 backup --compact "$data/folder")" = 1 ] &&
  grep -q "folder is a folder; name the copy's file itself" "$data/err" ||
  broken "backup --compact into a folder is refused: $(cat "$data/err")"
[ "$(code_of "$bin/xolkey" -a 3 backup --compact --pause-ms=5 "$data/x.dat")" = 1 ] &&
  grep -q "see xolkey --help" "$data/err" || broken "--pause-ms with --compact is a usage error"
default_copy=$("$bin/xolkey" -a 3 backup --compact | sed -n 's/.* in \(.*\) (the key file has .*/\1/p')
[ "${default_copy##*/}" = fileset3-keys.dat ] && cmp -s "$data/compact.dat" "$default_copy" ||
  broken "backup --compact without DEST writes fileset3-keys.dat in the backup folder: '$default_copy'"

# --progress draws the progress off a terminal as plain lines; without it
# nothing is drawn there.
"$bin/xolkey" -a 3 backup "$data/plain.dat" 2>"$data/err" >/dev/null
[ ! -s "$data/err" ] || broken "a backup off a terminal draws nothing: $(cat "$data/err")"
"$bin/xolkey" -a 3 backup --progress "$data/plain.dat" 2>"$data/err" >/dev/null
tail -1 "$data/err" | grep -q "^\[#*\] 100% $size/$size$" && ! grep -q $'\r' "$data/err" &&
  [ "$(wc -l <"$data/err")" -le 21 ] ||
  broken "backup --progress off a terminal: $(head -3 "$data/err")"
"$bin/xolkey" -a 3 compact --progress 2>"$data/err" >/dev/null
tail -1 "$data/err" | grep -q "100% 30000/30000$" || broken "compact --progress: $(tail -2 "$data/err")"
[ "$(stat -c %s "$keys")" = "$compacted" ] || broken "compact makes the file the size stat foretold"
for cmd in "-a 3 dump --progress" "-a 3 insert 1 5 --progress"; do
  # shellcheck disable=SC2086
  [ "$(code_of "$bin/xolkey" $cmd)" = 1 ] && grep -q "see xolkey --help" "$data/err" ||
    broken "xolkey $cmd: --progress is a usage error there"
done

# Compaction and restore keep the key file's owner, group and mode (as root,
# with numeric ids no account has); an account that may only write the file
# keeps its group and mode and is told that the owner changed.
if [ "$(id -u)" = 0 ]; then
  cp "$keys" "$data/restore.dat"
  chown 54321:54322 "$keys"
  chmod 0640 "$keys"
  "$bin/xolkey" -a 3 compact >/dev/null
  [ "$(stat -c '%u:%g %a' "$keys")" = "54321:54322 640" ] ||
    broken "compact keeps owner, group and mode: $(stat -c '%u:%g %a' "$keys")"
  "$bin/xolkey" -a 3 restore "$data/restore.dat" >/dev/null
  [ "$(stat -c '%u:%g %a' "$keys")" = "54321:54322 640" ] ||
    broken "restore keeps owner, group and mode: $(stat -c '%u:%g %a' "$keys")"
  chmod 0755 "$prefix" "$data"
  group=$(stat -c %g "$data/arcs/arc3")
  chown 54321:"$group" "$keys"
  chmod 0660 "$keys"
  code=$(code_of env XOL_HISTORIAN_GROUP="$(getent group "$group" | cut -d: -f1)" \
    setpriv --reuid=54323 --regid=54323 --groups="$group" "$bin/xolkey" -a 3 compact)
  [ "$code" = 0 ] && [ "$(stat -c '%u:%g %a' "$keys")" = "54323:$group 660" ] &&
    grep -q "was owned by uid 54321; its new file is this account's (uid 54323)" "$data/err" ||
    broken "a group member's compaction: exit $code, $(stat -c '%u:%g %a' "$keys"), $(cat "$data/err")"
else
  echo "the owner checks need root; not run here"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures key-file command checks broken"
  exit 1
fi
echo "the key-file commands work as installed"
