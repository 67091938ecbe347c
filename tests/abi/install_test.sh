#!/usr/bin/env bash
# Installs the build as a user would, into a prefix given only at install
# time (and once more below a DESTDIR), then builds programs against it:
# with the README's exact pkg-config line, and as a CMake project with
# find_package(xolsys CONFIG).  The programs call only xol_ functions, so
# libvyr must be found through libxolsys's own run path.
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
instance="install$$"
cleanup() {
  [ -n "${server:-}" ] && kill -TERM "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
  rm -f /dev/shm/xol."$instance" /dev/shm/xol."$instance".*
}
trap cleanup EXIT
prefix=$work/opt/xolsys
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(dirname "$(echo "$prefix"/lib*/libxolsys.so)")

# The README's line, with PKG_CONFIG_PATH and nothing else set.
cp "$source/tests/abi/xol_only.c" "$work/demo.c"
(cd "$work" && PKG_CONFIG_PATH=$lib/pkgconfig \
  cc demo.c $(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags --libs xolsys) -o demo)
LD_LIBRARY_PATH=$lib "$work/demo"
# With a run path to libxolsys only, libvyr comes from libxolsys's $ORIGIN.
cc "$work/demo.c" $(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags --libs xolsys) \
  -Wl,-rpath,"$lib" -o "$work/demo_rpath"
"$work/demo_rpath"
! grep -q rpath "$lib/pkgconfig/xolsys.pc" "$lib/pkgconfig/vyr.pc"
test -f "$prefix/share/xolsys/text/message.txt"
# One doc folder, not one per package.
if [ "$(ls "$prefix/share/doc")" != xolsys ] || [ ! -f "$prefix/share/doc/xolsys/copyright" ]; then
  echo "the install made the doc folders $(ls "$prefix/share/doc"), not share/doc/xolsys alone"
  exit 1
fi

# Below a DESTDIR: the .pc files still name the tree they lie in.
DESTDIR=$work/stage cmake --install "$build" --prefix /opt/staged >/dev/null
staged=$(dirname "$(echo "$work"/stage/opt/staged/lib*/libxolsys.so)")
test -f "$(PKG_CONFIG_PATH=$staged/pkgconfig pkg-config --variable=includedir xolsys)/xolsys.h"

# A CMake project.
mkdir "$work/project"
cp "$source/tests/abi/xol_only.c" "$work/project/demo.c"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(demo C)
find_package(xolsys 1 CONFIG REQUIRED)
add_executable(demo demo.c)
target_link_libraries(demo PRIVATE xolsys::xolsys)
CMAKE
cmake -S "$work/project" -B "$work/project/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/project/build" >/dev/null
"$work/project/build/demo"
# The example program of examples/, built both ways against the installed
# tree and run against the installed server on an instance of its own.
cp "$source/examples/historian_example.c" "$work/"
(cd "$work" && cc historian_example.c $(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags --libs xolsys) \
  -Wl,-rpath,"$lib" -o historian_example)
cmake -S "$source/examples" -B "$work/example_build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example_build" >/dev/null
# With no server, the example says so in words, as one line a reason, from
# the message texts it finds beside the installed library with no setting;
# also once the whole tree is moved elsewhere.
export XOL_INSTANCE=$instance TALX_REPOSITORY_DAT=$work/data TALX_REPOSITORY_PATH=$work/data/arcs
unset xol
said_no_server() {
  local out=$work/example.out err=$work/example.err
  ! "$@" >"$out" 2>"$err" && [ ! -s "$out" ] &&
    [ "$(cat "$err")" = "historian_example: cannot attach to the history server: Unable to open shared memory: is the history server running?
historian_example: is xolserver running for instance '$instance'? Start it, or set XOL_INSTANCE to the instance it serves." ] &&
    [ "$(tail -c 1 "$err" | od -An -c | tr -d ' ')" = '\n' ] ||
    { echo "without a server the example said: $(cat "$out" "$err")"; exit 1; }
}
said_no_server "$work/historian_example"
mv "$prefix" "$work/moved"
cc "$work/historian_example.c" -I"$work/moved/include" -L"${lib/$prefix/$work/moved}" -lxolsys -lvyr \
  -Wl,-rpath,"${lib/$prefix/$work/moved}" -o "$work/moved_example"
said_no_server "$work/moved_example"
mv "$work/moved" "$prefix"
rm -f /dev/shm/xol."$instance"
if [ -x "$prefix/bin/xolserver" ]; then
  mkdir -m 0700 "$work/data"
  "$prefix/bin/xolserver" >"$work/server.out" 2>&1 &
  server=$!
  for _ in $(seq 200); do grep -q "ready" "$work/server.out" && break; sleep 0.05; done
  "$work/historian_example" 11 | grep -q "^inserted and found point 11 "
  LD_LIBRARY_PATH=$lib "$work/example_build/historian_example" 12 | grep -q "^inserted and found point 12 "
  "$prefix/bin/xolkey" -a 1 last 12 | grep -q "^found 12,"
fi
echo "installed into a fresh prefix, built and ran programs with pkg-config and find_package"
