#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds a C program against it
# the way a user would: cc demo.c $(pkg-config --define-variable=prefix="$prefix" --cflags --libs xolsys).
set -euo pipefail
build=$1 source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH=$(echo "$prefix"/lib*/pkgconfig)
cc -std=c11 -Wall -Werror -o "$prefix/demo" "$source/tests/abi/c_header.c" \
  $(pkg-config --define-variable=prefix="$prefix" --cflags --libs xolsys)
"$prefix/demo"
test -f "$prefix/share/xolsys/text/message.txt"
echo "installed, built and ran a program against the installed libraries"
