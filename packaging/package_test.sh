#!/usr/bin/env bash
# The Debian packages as a user gets them: built with scripts/package,
# installed with apt-get on this machine, every tool answering --version and
# having a man page, the demo running on the installed tools, the service
# unit and sysusers snippet in place; then removed again.  Installing
# packages changes the machine, so this runs as root and only where asked
# (CI=true or XOL_PACKAGE_TEST=1).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ] || { [ "${CI:-}" != true ] && [ "${XOL_PACKAGE_TEST:-}" != 1 ]; }; then
  echo "package test skipped: needs root and CI=true or XOL_PACKAGE_TEST=1"
  exit 0
fi
packages=(xolsys-tools libxolsys-dev libxolsys1)
remove() { DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true; }
trap remove EXIT
mapfile -t debs < <(bash scripts/package)
if command -v lintian >/dev/null; then lintian --fail-on error "${debs[@]}" >/dev/null; fi
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" >/dev/null
for t in xolserver xolconfig xolkey xolmetrics xolpoints xolkeycheck; do
  "/usr/bin/$t" --version | grep -qx "$t (xolsys) [0-9.]*"
  man -w "$t" >/dev/null
done
test -f /usr/lib/systemd/system/xolserver.service
test -f /usr/lib/sysusers.d/xolsys.conf
if command -v systemd-analyze >/dev/null; then
  # Exposure 2.0 at most (the threshold counts tenths).
  systemd-analyze security --offline=true --threshold=20 /usr/lib/systemd/system/xolserver.service \
    >/dev/null
fi
test -f /usr/include/xolsys.h
pkg-config --exists xolsys
XOL_DEMO_TOOLS=/usr/bin bash scripts/demo >/tmp/xol-package-demo.log 2>&1 ||
  { cat /tmp/xol-package-demo.log; exit 1; }
rm -f /tmp/xol-package-demo.log
echo "packages built, installed, used and removed: ${debs[*]##*/}"
