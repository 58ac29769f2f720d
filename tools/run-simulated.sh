#!/usr/bin/env bash
# Starts Zavrino on a simulated machine. The machine lives under $ZAVRINO_PLATFORM_ROOT (default: a
# folder in the user's state directory) and survives between runs, like a real one. The built bundle is
# installed as a copy in the machine's /Applications and runs from there, beside the machine's launchd
# stand-in, which runs the lid helper once a person approves it (zavrino-machine service approve).
#
# Without a display, or when the one DISPLAY names is gone, it brings up a virtual one (Xvfb) with a
# system-tray host (trayer) along the top edge, so the status item has a tray to sit in; the display's
# number is printed, and xdotool, xwd or a VNC server pointed at it show and drive the program. Both end with the program. It prints the line that
# sets up a second terminal to drive the machine and the display: the machine, its control tool on the
# PATH, the display and its session bus.
set -euo pipefail
build=${1:-build/default}
export ZAVRINO_PLATFORM_ROOT=${ZAVRINO_PLATFORM_ROOT:-${XDG_STATE_HOME:-$HOME/.local/state}/zavrino/machine}
mkdir -p "$ZAVRINO_PLATFORM_ROOT/home"
# Lays out what the machine lacks (root domain, pmset, code-signing anchor); keeps the state it has.
"$build/tools/zavrino-machine" --root "$ZAVRINO_PLATFORM_ROOT" init
"$build/tools/zavrino-machine" --root "$ZAVRINO_PLATFORM_ROOT" install-app "$build/Zavrino.app"
echo "Simulated machine: $ZAVRINO_PLATFORM_ROOT"
tools=$(cd "$build/tools" && pwd)
# The line a person pastes into a second terminal; a value with characters the shell reads is quoted.
quoted() {
  if [[ $1 =~ ^[A-Za-z0-9_./:=,@%+-]+$ ]]; then printf '%s' "$1"; else printf "'%s'" "${1//\'/\'\\\'\'}"; fi
}
print_setup() {
  local line="export ZAVRINO_PLATFORM_ROOT=$(quoted "$ZAVRINO_PLATFORM_ROOT") PATH=$(quoted "$tools"):\"\$PATH\""
  local name
  for name in DISPLAY DBUS_SESSION_BUS_ADDRESS; do
    [ -n "${!name:-}" ] && line+=" $name=$(quoted "${!name}")"
  done
  echo "To drive it from a second terminal (zavrino-machine, xdotool; README: Using the running program):"
  echo "  $line"
}
app="$ZAVRINO_PLATFORM_ROOT/Applications/Zavrino.app/Contents/MacOS/Zavrino"
set -m  # each child its own process group: Ctrl-C reaches this script (or the program) alone
# The machine's launchd ends with whatever started it: this script, or the program that replaces it.
"$build/tools/zavrino-launchd" --root "$ZAVRINO_PLATFORM_ROOT" &
launchd_pid=$!
# A display that is named but gone (a second terminal's line kept after the make run that made it has
# ended) is left behind: the program would only abort on it.
if [ -n "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && command -v xdotool >/dev/null &&
  ! xdotool getdisplaygeometry >/dev/null 2>&1; then
  echo "The display $DISPLAY (DISPLAY) cannot be opened; starting on a virtual display instead."
  unset DISPLAY
fi
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  print_setup
  exec "$app"
fi

for tool in Xvfb trayer xdotool; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: make deps installs it" >&2; exit 1; }
done
pids=("$launchd_pid")
scratch=$(mktemp -d)
finish() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap finish EXIT

# The server picks a free display number itself and writes it once it accepts connections.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb_pid=$!
pids+=("$xvfb_pid")
for _ in $(seq 100); do
  [ -s "$scratch/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$scratch/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$scratch/display" ] || { echo "Xvfb did not come up" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$scratch/display")"
# The person's desktop session is not this display's: the display gets a session bus of its own (no
# notification or tray services on it, so the tray icon lands in the tray host below), on which the
# running program answers org.freedesktop.Application's Activate by opening its settings window.
unset DBUS_SESSION_BUS_ADDRESS
# Its own runtime folder too, private to the user as the desktop's is.
mkdir -m 0700 "$scratch/runtime"
export XDG_RUNTIME_DIR="$scratch/runtime"
if command -v dbus-daemon >/dev/null; then
  dbus-daemon --session --nofork --print-address=3 3>"$scratch/bus" 2>"$scratch/bus.log" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$scratch/bus" ] && break
    sleep 0.1
  done
  if [ -s "$scratch/bus" ]; then
    export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$scratch/bus")
  fi
fi

trayer --edge top --align right --widthtype request --height 24 --SetDockType true --SetPartialStrut true \
  --transparent false --tint 0x303030 --expand true >"$scratch/trayer.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  xdotool search --class trayer >/dev/null 2>&1 && break
  sleep 0.1
done

echo "Virtual display $DISPLAY with a tray host along the top edge; Ctrl-C quits Zavrino."
print_setup
"$app" &
app_pid=$!
# Ctrl-C and kill reach the program, which quits the way it decides (asking first when a session runs).
trap 'kill -INT "$app_pid" 2>/dev/null || true' INT
trap 'kill -TERM "$app_pid" 2>/dev/null || true' TERM
status=0
while kill -0 "$app_pid" 2>/dev/null; do
  wait "$app_pid" && status=0 || status=$?
done
exit "$status"
