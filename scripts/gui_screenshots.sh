#!/usr/bin/env bash
# Writes PNG pictures of the GUI at the instrument's 320 x 240 (main menu,
# message box, context menu, spectrum graph), rendered offscreen, into
# run/screenshots (or the folder given). Needs a build (scripts/setup.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/run/screenshots}
spectrum=$top/../shared/spectra/nai_uav_dronesg_background_1024ch.txt
[ -f "$spectrum" ] || spectrum=""
QT_QPA_PLATFORM=offscreen "$top/build/tests/gui/gui_screenshots" "$out" $spectrum
