#!/usr/bin/env bash
# The main job: the daemon in a sandbox root, in the foreground (Ctrl-C stops
# it in order). The root keeps its files between runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root=${TQ70_ROOT:-$top/run/root}
mkdir -p "$root"
echo "corvid root: $root"
exec "$top/build/daemon/corvid" -n -r "$root"
