#!/usr/bin/env bash
# `make run` on a fresh tree checks the packages with one query, configures and builds the programs
# before it starts them; on a built tree it neither configures again nor checks the packages again,
# until the package database or the Makefile changes. CMake, dpkg-query and the start script are
# stand-ins that record their calls, so nothing is built, installed or started.
set -uo pipefail
makefile=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/tree/tools"
cp "$makefile" "$work/tree/Makefile"
calls="$work/calls"
cat >"$work/bin/cmake" <<'STUB'
#!/usr/bin/env bash
echo "cmake $*" >>"$CALLS"
if [ "$1" = --preset ]; then mkdir -p "build/$2" && touch "build/$2/build.ninja"; fi
STUB
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
echo "dpkg-query" >>"$CALLS"
shift 2  # -W -f=FORMAT
for package in "$@"; do echo "ii  $package"; done
STUB
cat >"$work/tree/tools/run-simulated.sh" <<'STUB'
#!/usr/bin/env bash
echo "start $*" >>"$CALLS"
STUB
chmod +x "$work/bin/"* "$work/tree/tools/run-simulated.sh"
touch -d '1 hour ago' "$work/status"

failed=0
makeRun() {
  : >"$calls"
  (cd "$work/tree" && CALLS="$calls" PATH="$work/bin:$PATH" make -s run JOBS=2 SUDO=false \
    DPKG_STATUS="$work/status" >"$work/make.log" 2>&1) || { cat "$work/make.log"; failed=1; }
}
expect() {
  local what=$1 expected=$2
  if [ "$(cat "$calls")" != "$expected" ]; then
    printf '%s: expected\n%s\ngot\n%s\n' "$what" "$expected" "$(cat "$calls")"
    failed=1
  fi
}
build='cmake --build --preset default --target programs -j 2'
start='start build/default'

makeRun
expect "a fresh tree" "dpkg-query
cmake --preset default
$build
$start"
makeRun
expect "a built tree" "$build
$start"
touch "$work/status"
makeRun
expect "after the package database changed" "dpkg-query
$build
$start"
exit $failed
