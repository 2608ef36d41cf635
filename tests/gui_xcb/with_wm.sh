#!/usr/bin/env bash
# Runs a program on xvfb-run's display under a window manager, as a desktop
# has one: windows get their title bar and borders. Without openbox the
# program runs alone.
set -euo pipefail
if ! command -v openbox >/dev/null; then
  exec "$@"
fi
# Openbox now and then ends at its start on a display just made while other
# tests start theirs: it is started again, and what it said is shown when
# it never gets ready.
log=$(mktemp)
wm=
trap 'kill "$wm" 2>/dev/null || true; rm -f "$log"' EXIT
ready=
for attempt in 1 2 3; do
  openbox --sm-disable >"$log" 2>&1 &
  wm=$!
  # Ready once it names itself on the root window (a bound for a hang, not a measure).
  for _ in $(seq 1 3000); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then ready=1; break; fi
    kill -0 "$wm" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$ready" ] && break
  echo "openbox ended (attempt $attempt):" >&2
  cat "$log" >&2
done
[ -n "$ready" ] || exit 1
KAVRIN_XCB_WM=1 "$@"
