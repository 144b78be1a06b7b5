#!/usr/bin/env bash
# fw_package.sh [-k SECRET_KEY] DIR PACKAGE: makes a firmware package (a tar
# archive) of everything in DIR, which the instrument stages under its
# staging directory as it is laid out in DIR; `tq70ctl upgrade PACKAGE`
# sends it. With -k the package is signed (tq70_fwsign, from $TQ70_FWSIGN or
# the build next to this tree): the signature goes in as the last entry and
# covers every entry before it. An instrument with a key installed
# (/opt/cfg/firmware_key.pub) flashes only packages signed with its pair.
set -euo pipefail

usage() {
  echo "usage: fw_package.sh [-k SECRET_KEY] DIR PACKAGE" >&2
  exit 1
}

key=""
while getopts "k:" opt; do
  case $opt in
    k) key=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 2 ] || usage
dir=$1 out=$2
[ -d "$dir" ] || { echo "fw_package.sh: $dir is not a directory" >&2; exit 1; }

# The instrument stages regular files and directories only; say so here
# rather than have it refuse the upload.
odd=$(find "$dir" ! -type f ! -type d -print -quit)
[ -z "$odd" ] || { echo "fw_package.sh: $odd is neither a regular file nor a directory" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
tar_opts=(--format=ustar --owner=0 --group=0 --numeric-owner)
tar "${tar_opts[@]}" --sort=name -C "$dir" -cf "$tmp/package.tar" .

if [ -n "$key" ]; then
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  sign=${TQ70_FWSIGN:-$top/build/tools/fwsign/tq70_fwsign}
  [ -x "$sign" ] || { echo "fw_package.sh: $sign not found (build it, or set TQ70_FWSIGN)" >&2; exit 1; }
  mkdir "$tmp/signature"
  "$sign" sign "$key" "$tmp/package.tar" "$tmp/signature/.tq70_signature"
  tar "${tar_opts[@]}" -C "$tmp/signature" -rf "$tmp/package.tar" .tq70_signature
fi
mv "$tmp/package.tar" "$out"
