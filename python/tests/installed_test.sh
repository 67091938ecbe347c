#!/usr/bin/env bash
# The Python module as installed into a fresh prefix, with the tools and the
# C library beside it: the whole pytest suite against it, the package found
# through the prefix's Python path alone and its message texts without the
# logical name `xol`.
#   installed_test.sh BUILD PYTHON PYTHON_DIR
set -euo pipefail
build=$1
python=$2
python_dir=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
library=$(find "$prefix" -name libxolsys.so.1 | head -1)
unset xol PYTHONPATH
export PYTHONDONTWRITEBYTECODE=1
where=$(cd / && PYTHONPATH="$prefix/$python_dir" "$python" -c \
  'import os, xolsys; print(xolsys.__file__); print(os.environ["xol"])')
case "$where" in
  "$prefix/$python_dir/xolsys/__init__.py"$'\n'"$prefix/share/xolsys") ;;
  *) echo "the package or its texts were not found in the prefix: $where"; exit 1 ;;
esac
cd "$(dirname "$0")"
PYTHONPATH="$prefix/$python_dir" XOL_PACKAGE_DIR="$prefix/$python_dir/xolsys" XOL_TOOLS_DIR="$prefix/bin" XOL_LIBRARY="$library" \
  exec "$python" -m pytest -q -p no:cacheprovider .
