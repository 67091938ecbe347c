#!/usr/bin/env bash
# The Python module as the package python3-xolsys installs it, run by the
# package test once the packages are installed: the pytest suite against it
# with the installed tools and C library, the package found by Debian's
# interpreter with no setting.
set -euo pipefail
cd "$(dirname "$0")"
package_dir=$(dirname "$(dpkg -L python3-xolsys | grep '/xolsys/__init__\.py$')")
library=$(dpkg -L "libxolsys1" | grep '/libxolsys\.so\.1$')
unset xol PYTHONPATH
PYTHONDONTWRITEBYTECODE=1 XOL_PACKAGE_DIR="$package_dir" XOL_TOOLS_DIR=/usr/bin \
  XOL_LIBRARY="$library" /usr/bin/python3 -m pytest -q -p no:cacheprovider .
