#!/usr/bin/env bash
# Starts Zavrino on a simulated machine. The machine lives under $ZAVRINO_PLATFORM_ROOT (default: a
# folder in the user's state directory) and survives between runs, like a real one.
set -euo pipefail
build=${1:-build/default}
export ZAVRINO_PLATFORM_ROOT=${ZAVRINO_PLATFORM_ROOT:-${XDG_STATE_HOME:-$HOME/.local/state}/zavrino/machine}
mkdir -p "$ZAVRINO_PLATFORM_ROOT/home"
# Lays out what the machine lacks (root domain, pmset, code-signing anchor); keeps the state it has.
"$build/tools/zavrino-machine" --root "$ZAVRINO_PLATFORM_ROOT" init
echo "Simulated machine: $ZAVRINO_PLATFORM_ROOT (drive it with $build/tools/zavrino-machine)"
app="$build/Zavrino.app/Contents/MacOS/Zavrino"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$app"
fi
exec "$app"
