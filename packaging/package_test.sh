#!/usr/bin/env bash
# The Debian packages as a user gets them: built with scripts/package,
# installed with apt-get on this machine; the account, group and data folder
# made, every tool answering --version with its man page and completion, the
# server run as the unit runs it and an operator of another account in the
# group attaching with no setting, the demo on the installed tools; then
# purged, which keeps the data.  Installing
# packages changes the machine, so this runs as root and only where asked
# (CI=true or XOL_PACKAGE_TEST=1).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ] || { [ "${CI:-}" != true ] && [ "${XOL_PACKAGE_TEST:-}" != 1 ]; }; then
  echo "package test skipped: needs root and CI=true or XOL_PACKAGE_TEST=1"
  exit 0
fi
packages=(python3-xolsys xolsys-tools libxolsys-dev libxolsys1)
instance="package$$"
# What the packages make and keep at purge is taken away again at the end
# when this machine did not have it before.
had_account=$(getent passwd xolsys >/dev/null && echo 1 || echo 0)
had_group=$(getent group xolsys >/dev/null && echo 1 || echo 0)
had_folder=$([ -e /var/lib/xolsys ] && echo 1 || echo 0)
remove() {
  [ -n "${server:-}" ] && kill -TERM "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -f /dev/shm/xol."$instance" /dev/shm/xol."$instance".*
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true
  [ "$had_folder" = 1 ] || rm -rf /var/lib/xolsys
  [ "$had_account" = 1 ] || userdel xolsys 2>/dev/null || true
  [ "$had_group" = 1 ] || groupdel xolsys 2>/dev/null || true
}
trap remove EXIT
mapfile -t debs < <(bash scripts/package)
if command -v lintian >/dev/null; then lintian --fail-on error "${debs[@]}" >/dev/null; fi
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" >/dev/null
for t in xolserver xolconfig xolkey xolmetrics xolpoints xolkeycheck; do
  "/usr/bin/$t" --version | grep -qx "$t (xolsys) [0-9.]*"
  test -f "/usr/share/bash-completion/completions/$t"
done
for page in xolserver.8 xolconfig.1 xolkey.1 xolkeycheck.1 xolmetrics.1 xolpoints.1; do
  [ "$(man -w "${page%.*}")" = "/usr/share/man/man${page##*.}/$page.gz" ]
done
test -f /usr/lib/systemd/system/xolserver.service
test -f /usr/lib/systemd/system/xolsys-metrics.service
test -f /usr/lib/sysusers.d/xolsys.conf
test -f /usr/lib/tmpfiles.d/xolsys.conf
# The environment file is a conffile, its lock-metrics line commented.
grep -qx '#XOL_LOCK_METRICS=1' /etc/default/xolsys
dpkg-query --showformat='${Conffiles}' --show xolsys-tools | grep -q '/etc/default/xolsys'
if command -v systemd-analyze >/dev/null; then
  # Exposure 2.0 at most (the threshold counts tenths).
  for unit in xolserver xolsys-metrics; do
    systemd-analyze security --offline=true --threshold=20 "/usr/lib/systemd/system/$unit.service" \
      >/dev/null
  done
  systemd-analyze verify --man=no /usr/lib/systemd/system/xolserver.service \
    /usr/lib/systemd/system/xolsys-metrics.service
fi
test -f /usr/include/xolsys.h
pkg-config --exists xolsys
# Under /usr the .pc files are literal, so pkg-config leaves the system
# folders out.
[ -z "$(pkg-config --cflags xolsys)" ]
[ "$(pkg-config --variable=prefix xolsys)" = /usr ]

# The account, its group and the data folder; nothing enabled.
uid=$(getent passwd xolsys | cut -d: -f3)
gid=$(getent group xolsys | cut -d: -f3)
[ -n "$uid" ] && [ -n "$gid" ] && [ "$(id -g xolsys)" = "$gid" ]
[ "$(stat -c '%U:%G %a' /var/lib/xolsys)" = "xolsys:xolsys 770" ]
[ ! -e /etc/systemd/system/multi-user.target.wants/xolserver.service ]
[ ! -e /etc/systemd/system/xolserver.service.wants/xolsys-metrics.service ]

# The server as the unit runs it: its account and group, its Environment=
# lines and UMask (on an instance of this test's own).
unit=/usr/lib/systemd/system/xolserver.service
mapfile -t unit_env < <(sed -n 's/^Environment=//p' "$unit")
umask_value=$(sed -n 's/^UMask=//p' "$unit")
start=$(sed -n 's/^ExecStart=//p' "$unit")
log=$(mktemp)
(umask "$umask_value" && exec env -i PATH=/usr/bin:/bin "${unit_env[@]}" XOL_INSTANCE="$instance" \
  setpriv --reuid="$uid" --regid="$gid" --groups="$gid" $start) >"$log" 2>&1 &
server=$!
for _ in $(seq 200); do grep -q "ready" "$log" && break; sleep 0.05; done
grep -q "xolserver: ready" "$log" || { cat "$log"; exit 1; }
keys=$(find /var/lib/xolsys/arcs -name keys.dat | head -1)
[ "$(stat -c '%G %a' "$keys")" = "xolsys 660" ]

# An operator of another account (a uid unknown to /etc/passwd) in the group
# attaches with no setting; one outside the group is told which group to join.
operator() {
  env -i PATH=/usr/bin:/bin XOL_INSTANCE="$instance" setpriv --reuid=54321 --regid=54321 "$@"
}
operator --groups="$gid" xolconfig image | grep -q "LIVE IMAGE"
operator --groups="$gid" xolkey -a 1 insert 5 100 200 >/dev/null
operator --groups="$gid" xolkey -a 1 search 5 150 | grep -q "^found 5,100"
refusal=$(operator --clear-groups xolconfig image 2>&1) && exit 1
grep -q "is not in its group: .*; add the account to group xolsys" <<<"$refusal"
kill -TERM "$server"
wait "$server"
server=
grep -q "xolserver: stopped (SIGTERM)" "$log"
rm -f "$log"

# The Python module as packaged (python3-xolsys).
bash python/tests/package_check.sh

XOL_DEMO_TOOLS=/usr/bin bash scripts/demo >/tmp/xol-package-demo.log 2>&1 ||
  { cat /tmp/xol-package-demo.log; exit 1; }
rm -f /tmp/xol-package-demo.log

# Purge keeps the data.
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null
test -f /var/lib/xolsys/config.dat
[ ! -e /etc/default/xolsys ]

# Where systemd's tools are missing the install script makes the same
# account, group and folder with adduser (tried where this test made them,
# with systemd-sysusers and systemd-tmpfiles hidden).
if [ "$had_account$had_group$had_folder" = 000 ]; then
  rm -rf /var/lib/xolsys
  userdel xolsys
  groupdel xolsys 2>/dev/null || true
  hidden=$(mktemp)
  unshare -m sh -c "mount --bind '$hidden' /usr/bin/systemd-sysusers &&
    mount --bind '$hidden' /usr/bin/systemd-tmpfiles && sh packaging/postinst configure"
  rm -f "$hidden"
  [ "$(getent passwd xolsys | cut -d: -f6,7)" = /var/lib/xolsys:/usr/sbin/nologin ]
  [ "$(id -gn xolsys)" = xolsys ]
  [ "$(stat -c '%U:%G %a' /var/lib/xolsys)" = "xolsys:xolsys 770" ]
fi
echo "packages built, installed, used and removed: ${debs[*]##*/}"
