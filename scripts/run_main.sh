#!/usr/bin/env bash
# The main job: the daemon in a sandbox root, in the foreground (Ctrl-C stops
# it in order). The root keeps its files between runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root=${TQ70_ROOT:-$top/run/root}
# The data directory stands for the mounted data partition: the daemon keeps
# its record database there.
mkdir -p "$root" "$root/opt/data"
echo "corvid root: $root"
# A PC has no detector: the daemon measures from the data simulator, on a
# natural-background spectrum and count files made by tq70_simgen. The hal
# file names them; an existing hal file is left as it is.
sim="$root/opt/sim"
[ -f "$sim/sim_spectrum.txt" ] || "$top/build/tools/simgen/tq70_simgen" "$sim"
hal="$root/opt/cfg/hal"
if [ ! -f "$hal" ]; then
  mkdir -p "$(dirname "$hal")"
  cat >"$hal" <<'HAL'
sim_spect_path = "/opt/sim/sim_spectrum.txt";
sim_total_path = "/opt/sim/sim_gamma.txt";
sim_neutron_path = "/opt/sim/sim_neutron.txt";
sim_total_alarm_path = "/opt/sim/sim_gamma_alarm.txt";
sim_neutron_alarm_path = "/opt/sim/sim_neutron_alarm.txt";
HAL
fi
exec "$top/build/daemon/corvid" -n -r "$root"
