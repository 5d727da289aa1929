#!/usr/bin/env bash
# Starts the program; without a display it runs under Xvfb.
set -euo pipefail
prog=$1
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$prog"
fi
exec "$prog"
