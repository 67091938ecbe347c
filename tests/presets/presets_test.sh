#!/usr/bin/env bash
# The presets of CMakePresets.json, which scripts/test and scripts/package
# build with: the file reads, and each configure preset configures (into a
# folder of its own here, not the preset's).
#   presets_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$source_dir"
listed=$(cmake --list-presets=all)
failures=0
for preset in dev sanitize package; do
  for kind in configure build; do
    if ! grep -A10 "Available $kind presets" <<<"$listed" | grep -q "\"$preset\""; then
      echo "no $kind preset $preset"
      failures=$((failures + 1))
    fi
  done
  if ! cmake --preset "$preset" -B "$scratch/$preset" >"$scratch/$preset.log" 2>&1; then
    echo "cmake --preset $preset does not configure:"
    cat "$scratch/$preset.log"
    failures=$((failures + 1))
  fi
done
for preset in dev sanitize; do
  if ! grep -A10 "Available test presets" <<<"$listed" | grep -q "\"$preset\""; then
    echo "no test preset $preset"
    failures=$((failures + 1))
  fi
done
if ! grep -A10 "Available package presets" <<<"$listed" | grep -q '"package"'; then
  echo "no package preset package"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || exit 1
echo "every preset reads and configures"
