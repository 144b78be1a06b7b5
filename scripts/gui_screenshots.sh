#!/usr/bin/env bash
# Writes PNG pictures of the GUI at the instrument's 320 x 240 (survey
# screen, its menu, the voice-note recorder, the alarm screen, main menu,
# shutdown question, spectrum graph with the live simulated spectrum, its
# context menu), rendered offscreen, into run/screenshots or the folder
# given. Starts its own corvid on the data simulator in a scratch root, on
# free ports. Needs a build (bash scripts/setup.sh test).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/sandbox.sh"
out=${1:-$top/run/screenshots}
root=$(mktemp -d /tmp/tq70_shots.XXXXXX)
log="$root.log"
corvid_pid=""
cleanup() {
  [ -n "$corvid_pid" ] && kill "$corvid_pid" 2>/dev/null && wait "$corvid_pid" 2>/dev/null || true
  rm -rf "$root" "$log"
}
trap cleanup EXIT

sandbox_lay_out "$top/build" "$root"
sandbox_start "$top/build" "$root" "$log" -p 0 -u 0 || exit 1
mkdir -p "$out"
cd "$root" # the icon cache goes with the scratch root
QT_QPA_PLATFORM=offscreen "$top/build/tests/gui/gui_screenshots" "$out" "$corvid_port"
