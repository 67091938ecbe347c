#!/usr/bin/env bash
# One copy of the platform layer per process: libvyr and libxolsys both load
# libxolplatform and carry no platform code of their own, so a process that
# loads both (every historian process) has one set of its state.
set -euo pipefail
platform=$1
shift
for library in "$@"; do
  readelf -d "$library" | grep "NEEDED.*\[$(basename "$platform" | sed 's/\.so.*/.so/').[0-9]*\]" >/dev/null ||
    { echo "$library does not load the platform library"; exit 1; }
  if nm -C "$library" | grep ' [TtWw] xol::platform::' >/dev/null; then
    echo "$library carries platform code of its own"
    exit 1
  fi
done
nm -DC --defined-only "$platform" | grep ' T xol::platform::file_pwrite' >/dev/null
echo "one platform layer: $(basename "$platform"), loaded by $(for l in "$@"; do basename "$l"; done | xargs)"
