#!/usr/bin/env bash
# What the two commands install and show, without changing the machine:
# scripts/setup-deps is run with dpkg-query answering "not installed" and
# apt-get recording what it is asked for; the demo installs only what a build
# of the tools needs, the test command also the test suites' packages.  Then
# the demo itself, from a copy of the scripts whose cmake is a stand-in that
# prints a build's progress and whose tools are the build's: it shows that
# progress, says how long the build took, and runs on the XOL_INSTANCE given.
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
instance="demosetup$$"
trap 'rm -rf "$work"; rm -f /dev/shm/xol."$instance" /dev/shm/xol."$instance".*' EXIT
failures=0
broken() {
  echo "broken: $*"
  failures=$((failures + 1))
}

mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
[ "$1" = update ] || echo "$@" >>"$APT_LOG"
STUB
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin"/*
asked() {  # asked JOB: the packages setup-deps JOB asks apt-get for
  rm -f "$work/apt.log"
  APT_LOG=$work/apt.log PATH=$work/bin:$PATH bash "$source/scripts/setup-deps" "$1" >/dev/null
  tr ' ' '\n' <"$work/apt.log" | grep -v '^-' | sort
}
demo=$(asked demo)
tests=$(asked test)
for p in cmake ninja-build g++ libcpp-httplib-dev nlohmann-json3-dev; do
  grep -qx "$p" <<<"$demo" || broken "the demo's set lacks $p"
done
for p in chromium prometheus libgtest-dev libbenchmark-dev clang lintian; do
  grep -qx "$p" <<<"$demo" && broken "the demo's set holds $p"
  grep -qx "$p" <<<"$tests" || broken "the test command's set lacks $p"
done
[ -z "$(comm -23 <(echo "$demo") <(echo "$tests"))" ] || broken "the test set holds the demo's"

# The demo's own build step, with a stand-in cmake.
mkdir -p "$work/root/scripts" "$work/root/build"
cp "$source/scripts/demo" "$source/scripts/setup-deps" "$work/root/scripts/"
ln -s "$source/text" "$work/root/text"
ln -s "$build/tools" "$work/root/build/tools"
touch "$work/root/build/CMakeCache.txt"
cat >"$work/bin/cmake" <<'STUB'
#!/bin/sh
echo "[1/2] Building CXX object tools/xolkey.cpp.o"
echo "[2/2] Linking CXX executable tools/xolkey"
STUB
chmod +x "$work/bin/cmake"
out=$work/demo.out
if ! APT_LOG=$work/apt.log PATH=$work/bin:$PATH XOL_INSTANCE=$instance \
  bash "$work/root/scripts/demo" >"$out" 2>&1; then
  broken "the demo failed: $(tail -5 "$out")"
fi
grep -qx "\[2/2\] Linking CXX executable tools/xolkey" "$out" || broken "the demo hides the build's progress"
grep -qE "^built in [0-9]+\.[0-9] s$" "$out" || broken "the demo does not say how long the build took"
grep -q "xolserver: ready: instance $instance," "$out" || broken "the demo does not run on XOL_INSTANCE"
grep -q "no shared segment, mutex or instance lock of instance $instance is left" "$out" ||
  broken "the demo does not check its instance"

[ "$failures" = 0 ] && echo "the demo installs what it needs, shows its build and honours XOL_INSTANCE"
exit "$failures"
