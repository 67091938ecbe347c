#!/usr/bin/env bash
# The installed service units and their environment file: both units pass
# `systemd-analyze verify` (where systemd's tools are), the endpoint's unit
# runs after the server's and goes with it, both read the environment file,
# which carries the lock-metrics setting commented.
#   service_units_test.sh BUILD_DIR
set -euo pipefail
instance_prefix=units
source "$(dirname "$0")/installed_tools.sh"

fail() {
  echo "service units test: $*"
  exit 1
}

units=$prefix/lib/systemd/system
server_unit=$units/xolserver.service
metrics_unit=$units/xolsys-metrics.service
[ -f "$server_unit" ] && [ -f "$metrics_unit" ] || fail "units not installed: $(ls "$units")"
environment=$(find "$prefix" -path '*/default/xolsys' -type f)
[ -n "$environment" ] || fail "no environment file installed"
grep -qx '#XOL_LOCK_METRICS=1' "$environment" || fail "the environment file lacks #XOL_LOCK_METRICS=1"
for unit in "$server_unit" "$metrics_unit"; do
  grep -q '^EnvironmentFile=-/.*/default/xolsys$' "$unit" || fail "$unit reads no environment file"
done
for line in After=xolserver.service BindsTo=xolserver.service WantedBy=xolserver.service \
  User=xolsys RemoveIPC=no IPAddressDeny=any 'ExecStart=.*/xolmetrics serve $XOL_METRICS_OPTIONS'; do
  grep -qx "$line" "$metrics_unit" || fail "the endpoint's unit lacks $line"
done
# The same hardening as the server's, but for the network the endpoint needs.
differs=$(diff <(grep -E '^(Protect|Private|Restrict|NoNew|Capability|SystemCall|MemoryDeny|Lock|Device)' "$server_unit") \
  <(grep -E '^(Protect|Private|Restrict|NoNew|Capability|SystemCall|MemoryDeny|Lock|Device)' "$metrics_unit") |
  grep '^[<>]' || true)
[ "$differs" = "$(printf '%s\n%s\n%s' '< PrivateNetwork=yes' '< RestrictAddressFamilies=AF_UNIX' \
  '> RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6')" ] || fail "the hardening differs: $differs"

if command -v systemd-analyze >/dev/null; then
  # The units name the build's prefix; verify them at this one's.
  mkdir "$data/units"
  built_bin=$(sed -n 's|^ExecStart=\(.*\)/xolserver$|\1|p' "$server_unit")
  for unit in "$server_unit" "$metrics_unit"; do
    sed "s|$built_bin/|$bin/|" "$unit" >"$data/units/$(basename "$unit")"
  done
  (cd "$data/units" && systemd-analyze verify --man=no xolserver.service xolsys-metrics.service) \
    >"$data/verify.out" 2>&1 || fail "systemd-analyze verify: $(cat "$data/verify.out")"
  # A setting it cannot parse is only a warning: none is allowed.
  [ ! -s "$data/verify.out" ] || fail "systemd-analyze verify warns: $(cat "$data/verify.out")"
  echo "service units test: both units verified"
fi
echo "service units test: every check passed"
