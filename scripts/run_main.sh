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
# Each run is a fresh boot of the PC instrument: the welcome screen shows.
rm -f "$root/tmp/daemon"

# The version files an instrument's image carries: which build of this tree
# runs, and on which host system. Rewritten each run, as a new image would be.
mkdir -p "$root/etc"
build_id=$(git -C "$top" describe --always --dirty 2>/dev/null || echo unknown)
echo "pc ${build_id:0:28}" >"$root/etc/ver"
host_id=$( (. /etc/os-release 2>/dev/null && echo "${ID:-linux} ${VERSION_ID:-}") || uname -s)
echo "host ${host_id:0:26}" >"$root/etc/fs_ver"

# The PC instrument's serial. Serials are eight characters, and one set over
# the link always begins with 'B'; this one keeps that form, and "PC" in it
# tells the PC instrument apart from real units in a discovery list.
# CXXXXXXX is the built-in placeholder of an instrument that never got a
# serial: a root from an earlier run that still holds it gets this one, and
# any other serial is left as it is.
serial=BPC00001
secret="$root/opt/cfg/secret"
if [ ! -f "$secret" ]; then
  printf 'serial       = "%s";\nhw_revision  = 1;\ntcpip_port   = 4444;\n' "$serial" >"$secret"
elif grep -q '"CXXXXXXX"' "$secret"; then
  sed -i "s/\"CXXXXXXX\"/\"$serial\"/" "$secret"
fi

# Every alarm is off in the daemon's built-in parameters. The PC instrument
# raises its gamma and neutron alarms, so that the simulator's alarm files
# (tq70ctl alarm simulate gamma|neutron) show them. Done once per root: a
# choice made later (the GUI, tq70ctl set) stays.
public="$root/opt/cfg/public"
if [ ! -f "$root/opt/cfg/.pc_alarms" ]; then
  for key in gamma_alarm_status neutron_alarm_status; do
    if [ -f "$public" ] && grep -q "^$key " "$public"; then
      sed -i "s/^\($key *=\).*/\1 1;/" "$public"
    else
      echo "$key = 1;" >>"$public"
    fi
  done
  touch "$root/opt/cfg/.pc_alarms"
fi

# The daemon, and tq70_gui attached to it: in a window where a display is
# available, otherwise on Qt's VNC platform, listening on 127.0.0.1 only.
# Ctrl-C (or closing the GUI) stops both, the daemon in order.
port=${TQ70_PORT:-4444}
log="$(cd "$root/.." && pwd)/corvid.out"
corvid_pid=""
gui_pid=""
stop_all() {
  trap - EXIT INT TERM
  [ -n "$gui_pid" ] && kill "$gui_pid" 2>/dev/null
  [ -n "$corvid_pid" ] && kill -TERM "$corvid_pid" 2>/dev/null
  wait 2>/dev/null || true
}
trap stop_all EXIT INT TERM
SANDBOX_TEE=1 sandbox_start "$top/build" "$root" "$log" -p "$port" || exit 1

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  platform=${QT_QPA_PLATFORM:-}
  gui_where="tq70_gui in a window on this display"
else
  vnc_port=${TQ70_VNC_PORT:-5900}
  platform="vnc:size=320x240:port=$vnc_port"
  gui_where="tq70_gui on VNC at 127.0.0.1:$vnc_port (connect any VNC viewer there)"
fi
# Qt wants a private runtime directory; a shell without a login session has
# none.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$root/../xdg-runtime"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
fi
# The GUI keeps its icon cache in its working directory.
(cd "$root/.." && QT_QPA_PLATFORM=$platform TQ70_PORT=$port TQ70_ROOT=$root \
  exec "$top/build/gui/src/tq70_gui" 320 240) &
gui_pid=$!

cat <<EOF

TQ-70 on this PC, serial $(sed -n 's/^serial *= *"\(.*\)";.*/\1/p' "$secret"), measuring from the data simulator
  daemon  corvid, link on TCP port $corvid_port of every interface (127.0.0.1:$corvid_port here)
          try: $top/build/tools/tq70ctl/tq70ctl --port $corvid_port status
  alarms  gamma and neutron on; replay one: tq70ctl --port $corvid_port alarm simulate gamma
          (or neutron), then tq70ctl --port $corvid_port alarm confirm
  GUI     $gui_where
  files   $root (daemon output also in $log, errors in $root/errors)
  stop    Ctrl-C: the GUI closes and the daemon stops in order

EOF
wait -n "$corvid_pid" "$gui_pid" || true
