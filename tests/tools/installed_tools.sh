# Sourced by the tests of the installed tools, with the build folder as $1:
# installs the build into a fresh prefix ($prefix, tools in $bin), gives the
# test its own instance ($instance) and data folder ($data), and at exit
# stops the server start_server started, runs the test's own
# extra_cleanup when it has one, and removes everything it made.
build=$1
prefix=$(mktemp -d)
data=$(mktemp -d)
instance="${instance_prefix:-tools}$$"
server=
cleanup() {
  [ -n "$server" ] && kill -TERM "$server" 2>/dev/null && wait "$server" 2>/dev/null
  if declare -F extra_cleanup >/dev/null; then extra_cleanup; fi
  rm -rf "$prefix" "$data"
  rm -f /dev/shm/xol."$instance" /dev/shm/xol."$instance".*
}
trap cleanup EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
bin=$prefix/bin
export XOL_INSTANCE=$instance TALX_REPOSITORY_DAT=$data TALX_REPOSITORY_PATH=$data/arcs
unset xol XOL_HISTORIAN_GROUP
failures=0

# start_server [COMMAND PREFIX...]: the installed server in the background
# (run through the prefix, e.g. setpriv), until it says it is ready.
start_server() {
  "$@" "$bin/xolserver" >"$data/server.out" 2>&1 &
  server=$!
  for _ in $(seq 200); do grep -q "ready" "$data/server.out" && break; sleep 0.05; done
  grep -q "xolserver: ready" "$data/server.out" || { cat "$data/server.out"; exit 1; }
}
