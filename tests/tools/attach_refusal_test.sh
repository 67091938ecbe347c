#!/usr/bin/env bash
# What a utility says when it cannot attach, against the installed tools:
# no server for the instance; and, as root, a server of another account
# (numeric uid, the group "users") met by an account outside its group and by
# a member whose historian group setting differs: each refusal names what it
# found and the group or setting that fixes it.
set -euo pipefail
instance_prefix=refusal
source "$(dirname "$0")/installed_tools.sh"
chmod 0755 "$prefix" "$data"
extra_cleanup() { rm -f /dev/shm/xol."$instance"x; }
# refused TEXT COMMAND...: exit 1 and a message holding TEXT.
refused() {
  local text=$1
  shift
  local code=0
  "$@" >/dev/null 2>"$data/err" || code=$?
  if [ "$code" != 1 ] || ! grep -qF -- "$text" "$data/err"; then
    echo "broken: $* exited $code, said: $(cat "$data/err"); wanted: $text"
    failures=$((failures + 1))
  fi
}

refused "no history server serves this instance (there is no /dev/shm/xol.${instance}x.XOLSharedMemory)" \
  env XOL_INSTANCE="${instance}x" "$bin/xolconfig" image

users=$(getent group users | cut -d: -f3)
if [ "$(id -u)" != 0 ] || [ -z "$users" ]; then
  echo "not root (or no group users): the refusals of another account are not tried"
  exit "$failures"
fi
chown 4242:"$users" "$data"
chmod 0770 "$data"
start_server env XOL_HISTORIAN_GROUP=users setpriv --reuid=4242 --regid=4242 --groups="$users"

refused "the history server runs, but this process (uid 4343) is not in its group: /dev/shm/xol.$instance is owned by uid 4242 with group users (gid $users) and mode 0660; add the account to group users" \
  setpriv --reuid=4343 --regid=4343 --clear-groups "$bin/xolconfig" image
refused "the history server runs, but its objects have another historian group than this process's (gid 4343): /dev/shm/xol.$instance.XOLSharedMemory is owned by uid 4242 with group users (gid $users) and mode 0660; set XOL_HISTORIAN_GROUP=users" \
  setpriv --reuid=4343 --regid=4343 --groups="$users" "$bin/xolconfig" image
# With the setting the member is let in.
if ! XOL_HISTORIAN_GROUP=users setpriv --reuid=4343 --regid=4343 --groups="$users" \
  "$bin/xolconfig" image >/dev/null 2>"$data/err"; then
  echo "broken: a member with the server's group setting is refused: $(cat "$data/err")"
  failures=$((failures + 1))
fi
[ "$failures" = 0 ] && echo "every refusal names what it found and the fix"
exit "$failures"
