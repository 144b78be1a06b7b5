#!/usr/bin/env bash
# The main job: the daemon in a sandbox root, in the foreground (Ctrl-C stops
# it in order). The root keeps its files between runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/sandbox.sh"
root=${TQ70_ROOT:-$top/run/root}
echo "corvid root: $root"
# A PC has no detector: the daemon measures from the data simulator, on a
# natural-background spectrum and count files made by tq70_simgen, which the
# PC instrument's hal file names. The data directory stands for the mounted
# data partition: the daemon keeps its record database there.
sandbox_lay_out "$top/build" "$root"

# The daemon, and tq70_gui attached to it: in a window where a display is
# available, otherwise on Qt's VNC platform, listening on 127.0.0.1 only.
# Ctrl-C (or closing the GUI) stops both, the daemon in order.
port=${TQ70_PORT:-4444}
corvid_pid=""
gui_pid=""
stop_all() {
  trap - EXIT INT TERM
  [ -n "$gui_pid" ] && kill "$gui_pid" 2>/dev/null
  [ -n "$corvid_pid" ] && kill -TERM "$corvid_pid" 2>/dev/null
  wait 2>/dev/null || true
}
trap stop_all EXIT INT TERM
SANDBOX_TEE=1 sandbox_start "$top/build" "$root" "$root/../corvid.out" -p "$port" || exit 1

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  platform=${QT_QPA_PLATFORM:-}
  echo "tq70_gui: in a window on this display"
else
  vnc_port=${TQ70_VNC_PORT:-5900}
  platform="vnc:size=320x240:port=$vnc_port"
  echo "tq70_gui: on VNC at 127.0.0.1:$vnc_port (connect any VNC viewer there)"
fi
# The GUI keeps its icon cache in its working directory.
(cd "$root/.." && QT_QPA_PLATFORM=$platform TQ70_PORT=$port TQ70_ROOT=$root \
  exec "$top/build/gui/src/tq70_gui" 320 240) &
gui_pid=$!
wait -n "$corvid_pid" "$gui_pid" || true
