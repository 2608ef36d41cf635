#!/usr/bin/env bash
# Runs a program on xvfb-run's display under a window manager, as a desktop
# has one: windows get their title bar and borders. Without openbox the
# program runs alone.
set -euo pipefail
if ! command -v openbox >/dev/null; then
  exec "$@"
fi
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null || true' EXIT
# Ready once it names itself on the root window (a bound for a hang, not a measure).
for _ in $(seq 1 3000); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  kill -0 "$wm" 2>/dev/null || { echo "openbox ended" >&2; exit 1; }
  sleep 0.1
done
KAVRIN_XCB_WM=1 "$@"
