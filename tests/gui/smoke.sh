#!/usr/bin/env bash
# Starts the GUI program on a virtual X display and lets it close itself
# once started; it must end with 0 and leave its settings file behind.
set -euo pipefail
program="$1"
xvfb_run="$2"
folder="$(mktemp -d)"
trap 'rm -rf "$folder"' EXIT
# A second name of the program where the file system allows, else a copy.
ln "$program" "$folder/kavrinUI" 2>/dev/null || cp "$program" "$folder/kavrinUI"
# Marked portable, so that it keeps its settings beside itself, not in the XDG folders.
touch "$folder/kavrin.portable"
KAVRINUI_QUIT_AFTER_START=1 "$xvfb_run" -a "$folder/kavrinUI"
test -s "$folder/settings.xml"
grep -q "<uicMain>" "$folder/settings.xml"
