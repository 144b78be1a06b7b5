#!/usr/bin/env bash
# Records one link session into tests/data/link/NAME.session: lays the
# replay's fixed root into a scratch directory, starts corvid on it on the
# data simulator (the PC instrument's hal file), puts link_recorder between
# corvid and the client, runs the client and writes what it sent.
#
#   tests/replay/record_session.sh [--seconds S] [--connections N]
#       [--mask "CODE OFFSET LENGTH why"]... NAME "CLIENT" "WHAT IT DID" -- COMMAND...
#
# In COMMAND, @PORT@ stands for the recorder's port; TQ70_PORT and TQ70_ROOT
# are set for the GUI. With --seconds the recording ends S seconds after the
# client connected and the client is stopped; otherwise it ends when N
# clients (default 1) have closed their connections. Run from anywhere; the
# build is expected in build/ beside the sources (or $TQ70_BUILD).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/sandbox.sh"
build=${TQ70_BUILD:-$top/build}
seconds=0
connections=1
masks=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --mask) masks+=(--mask "$2"); shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 5 ] && [ "$4" = "--" ] || { sed -n '2,16p' "$0" >&2; exit 2; }
name=$1 client=$2 did=$3
shift 4

work=$(mktemp -d /tmp/tq70_record_XXXXXX)
root=$work/root
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tests/replay/link_replay_root" "$root"
sandbox_lay_out "$build" "$root"
sandbox_start "$build" "$root" "$work/corvid.out" -p 0 -u 0 -a 127.0.0.1 || exit 1
pids+=("$corvid_pid")
port=$corvid_port

out="$top/tests/data/link/$name.session"
how="through link_recorder between the client and corvid -r ROOT on the data simulator (scripts/pc.hal), ROOT laid by link_replay_root; tests/replay/record_session.sh"
"$build/tests/replay/link_recorder" --daemon "$port" --out "$out" --client "$client" --did "$did" \
  --how "$how" --connections "$connections" --seconds "$seconds" "${masks[@]}" >"$work/recorder.out" 2>&1 &
recorder=$!
pids+=($recorder)
rport=""
for _ in $(seq 100); do
  rport=$(sed -n 's/recorder listening on port \([0-9]*\)/\1/p' "$work/recorder.out" | head -1)
  [ -n "$rport" ] && break
  sleep 0.05
done
[ -n "$rport" ] || { echo "link_recorder did not start" >&2; cat "$work/recorder.out" >&2; exit 1; }

args=()
for a in "$@"; do args+=("${a//@PORT@/$rport}"); done
echo "recording $name: ${args[*]}"
(cd "$work" && TQ70_PORT=$rport TQ70_ROOT=$root exec "${args[@]}") &
client_pid=$!
pids+=($client_pid)
wait "$recorder" || { cat "$work/recorder.out" >&2; exit 1; }
kill "$client_pid" 2>/dev/null || true
cat "$work/recorder.out"
