#!/usr/bin/env bash
# The start script of `make run` with a DISPLAY that names no display (a second terminal's line kept
# after the make run that made it has ended) starts on a virtual display of its own and says so in one
# line, with a private runtime folder and a session bus of its own; with a DISPLAY that is there, it
# starts on that one. The machine's tools and the program are stand-ins: the program reports the
# display, whether it can reach it, its runtime folder's mode and its session bus.
set -uo pipefail
script=$1
for tool in Xvfb trayer xdotool dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 77; }
done
work=$(mktemp -d)
xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
build=$work/build
mkdir -p "$build/tools" "$build/Zavrino.app/Contents/MacOS"
cat >"$build/tools/zavrino-machine" <<'STUB'
#!/usr/bin/env bash
# --root ROOT init | install-app BUNDLE
root=$2
if [ "$3" = install-app ]; then mkdir -p "$root/Applications" && cp -R "$4" "$root/Applications/"; fi
STUB
cat >"$build/tools/zavrino-launchd" <<'STUB'
#!/usr/bin/env bash
# Ends with what started it, as the real one does.
while kill -0 "$PPID" 2>/dev/null; do sleep 0.1; done
STUB
cat >"$build/Zavrino.app/Contents/MacOS/Zavrino" <<'STUB'
#!/usr/bin/env bash
{
  echo "display=${DISPLAY:-}"
  xdotool getdisplaygeometry >/dev/null 2>&1 && echo "reachable=yes" || echo "reachable=no"
  echo "runtime=$(stat -c %a "${XDG_RUNTIME_DIR:-/nonexistent}" 2>/dev/null)"
  echo "bus=${DBUS_SESSION_BUS_ADDRESS:-}"
} >"$REPORT"
STUB
chmod +x "$build/tools/"* "$build/Zavrino.app/Contents/MacOS/Zavrino"

failed=0
report=$work/report
start() {
  rm -f "$report"
  ZAVRINO_PLATFORM_ROOT=$work/machine REPORT=$report WAYLAND_DISPLAY= "$@" \
    bash "$script" "$build" >"$work/out" 2>&1 </dev/null
  status=$?
}
check() {
  local what=$1 expected=$2 got=$3
  if [ "$got" != "$expected" ]; then
    printf '%s: expected "%s", got "%s"\n' "$what" "$expected" "$got"
    failed=1
  fi
}
reported() { sed -n "s/^$1=//p" "$report" 2>/dev/null; }

# A display number far above those Xvfb picks for itself, with nothing behind it.
gone=200
while [ -e "/tmp/.X11-unix/X$gone" ] || [ -e "/tmp/.X$gone-lock" ]; do gone=$((gone + 1)); done
stale_bus=unix:path=$work/no-bus
start env DISPLAY=":$gone" DBUS_SESSION_BUS_ADDRESS="$stale_bus" XDG_RUNTIME_DIR=
check "exit status with a display that is gone" 0 "$status"
check "the line that says so" 1 \
  "$(grep -cFx "The display :$gone (DISPLAY) cannot be opened; starting on a virtual display instead." "$work/out")"
check "the program's display is reachable" yes "$(reported reachable)"
[ "$(reported display)" = ":$gone" ] && { echo "the program was given the display that is gone"; failed=1; }
check "the runtime folder's mode" 700 "$(reported runtime)"
bus=$(reported bus)
[ -z "$bus" ] || [ "$bus" = "$stale_bus" ] && { echo "the program has no session bus of its own: \"$bus\""; failed=1; }
grep -E 'Aborted|could not connect' "$work/out" && failed=1

# A display that is there is used as it is.
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
live=":$(head -n1 "$work/display")"
start env DISPLAY="$live"
check "exit status with a display that is there" 0 "$status"
check "the program's display" "$live" "$(reported display)"
check "the program reaches it" yes "$(reported reachable)"
grep -F 'cannot be opened' "$work/out" && failed=1

[ "$failed" = 0 ] || { echo "--- output of the last start:"; cat "$work/out"; }
exit $failed
