#!/usr/bin/env bash
# Compares the dynamic symbols a library defines with the functions (and, for
# libvyr, the two variables) its public header declares.
set -euo pipefail
library=$1 header=$2 api_macro=$3
expected=$(grep -oE "${api_macro} [^(;]*[ *]([A-Za-z_][A-Za-z0-9_]*) ?(\(|;)" "$header" |
  sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*) ?(\(|;)$/\1/' | sort -u)
actual=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sed 's/@.*//' |
  sort -u)
if [ "$expected" != "$actual" ]; then
  echo "exported symbols differ from the header (< header only, > library only):"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$(echo "$actual" | wc -l) symbols, as declared"
