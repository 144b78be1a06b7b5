# Sourced by the scripts that run corvid in a sandbox root on the PC (the
# main job, the screenshots, session recording): the PC instrument's board
# laid into the root, and the daemon started in the foreground of a
# background job.

# sandbox_lay_out BUILD ROOT: the data partition, the simulator's spectrum
# and count files (tq70_simgen), the PC instrument's hal file
# (scripts/pc.hal, which the tests start too), the firmware partition and
# the stand-in of the boot loader's environment tool (scripts/fw_setenv.pc,
# which records its calls in var/fw_env.log), the emulated board's GPS
# track and welcome picture (tq70_boardgen), the welcome and alarm sounds
# (tq70_sndgen), and stand-ins for the Wi-Fi and
# Bluetooth adapters' presence files. The directories of the three
# partitions stand for their mounts. What the root already holds stays as
# it is.
sandbox_lay_out() {
  local build=$1 root=$2
  local top
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  mkdir -p "$root/opt/data" "$root/opt/cfg" "$root/opt/aux"
  [ -f "$root/opt/sim/sim_spectrum.txt" ] || "$build/tools/simgen/tq70_simgen" "$root/opt/sim" >/dev/null
  [ -f "$root/opt/cfg/hal" ] || cp "$top/scripts/pc.hal" "$root/opt/cfg/hal"
  mkdir -p "$root/usr/sbin"
  [ -e "$root/usr/sbin/fw_setenv" ] || install -m 755 "$top/scripts/fw_setenv.pc" "$root/usr/sbin/fw_setenv"
  [ -f "$root/opt/board/gps.nmea" ] ||
    "$build/tools/boardgen/tq70_boardgen" "$root/opt/board" "$root/opt/fw/data/welcome.bmp" >/dev/null
  [ -f "$root/opt/fw/data/alarm.au" ] || "$build/tools/sndgen/tq70_sndgen" "$root/opt/fw/data" >/dev/null
  local f
  for f in sys/class/ieee80211/phy0/name sys/class/bluetooth/hci0/name; do
    [ -f "$root/$f" ] || { mkdir -p "$(dirname "$root/$f")"; basename "$(dirname "$f")" >"$root/$f"; }
  done
}

# sandbox_start BUILD ROOT LOG ARGS...: corvid -n -r ROOT ARGS... with its
# output in LOG (and on this terminal too when SANDBOX_TEE is set); sets
# corvid_pid, and corvid_port once it listens. Returns 1 when the daemon
# ends or does not listen within 10 s.
sandbox_start() {
  local build=$1 root=$2 log=$3
  shift 3
  corvid_port=""
  if [ -n "${SANDBOX_TEE:-}" ]; then
    # tee ignores Ctrl-C, so the daemon's last lines (its orderly stop)
    # still reach the terminal and the log.
    "$build/daemon/corvid" -n -r "$root" "$@" > >(trap '' INT; exec tee "$log") 2>&1 &
  else
    "$build/daemon/corvid" -n -r "$root" "$@" >"$log" 2>&1 &
  fi
  corvid_pid=$!
  local _
  for _ in $(seq 200); do
    corvid_port=$(sed -n 's/.*TCP server listening on port \([0-9]*\).*/\1/p' "$log" 2>/dev/null | head -1) || true
    [ -n "$corvid_port" ] && return 0
    kill -0 "$corvid_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "corvid did not start" >&2
  [ -n "${SANDBOX_TEE:-}" ] || cat "$log" >&2
  return 1
}
