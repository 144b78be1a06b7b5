#!/usr/bin/env bash
# Writes PNG pictures of the GUI at the instrument's 320 x 240 (main menu,
# shutdown question, spectrum graph with the live simulated spectrum, its
# context menu), rendered offscreen, into run/screenshots or the folder
# given. Starts its own corvid on the data simulator in a scratch root, on
# free ports. Needs a build (bash scripts/setup.sh test).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/run/screenshots}
root=$(mktemp -d /tmp/tq70_shots.XXXXXX)
log="$root.log"
corvid_pid=""
cleanup() {
  [ -n "$corvid_pid" ] && kill "$corvid_pid" 2>/dev/null && wait "$corvid_pid" 2>/dev/null || true
  rm -rf "$root" "$log"
}
trap cleanup EXIT

"$top/build/tools/simgen/tq70_simgen" "$root/opt/sim" >/dev/null
mkdir -p "$root/opt/cfg" "$root/opt/data"
cp "$top/scripts/pc.hal" "$root/opt/cfg/hal"
"$top/build/daemon/corvid" -n -r "$root" -p 0 -u 0 >"$log" 2>&1 &
corvid_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*TCP server listening on port \([0-9]*\).*/\1/p' "$log" | head -1)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { cat "$log"; echo "corvid did not start" >&2; exit 1; }
mkdir -p "$out"
cd "$root" # the icon cache goes with the scratch root
QT_QPA_PLATFORM=offscreen "$top/build/tests/gui/gui_screenshots" "$out" "$port"
