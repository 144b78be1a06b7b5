#!/usr/bin/env bash
# Installs what the project needs (Debian packages, only when missing), builds
# it, and then runs the main job ("main") or every test ("test").
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev sqlite3 libasound2-dev libogg-dev libvorbis-dev libpng-dev
  libdbus-1-dev dbus dbus-daemon python3 python3-dbus python3-gi
  libarchive-dev libsodium-dev libxml2-dev
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-qpa-plugins fonts-roboto
  iproute2 util-linux
)

install_missing() {
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

build() {
  cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$top/build"
}

case "${1:-}" in
  main)
    install_missing
    build
    exec "$top/scripts/run_main.sh"
    ;;
  test)
    install_missing
    build
    ctest --test-dir "$top/build" -j "$(nproc)" --output-on-failure
    ;;
  deps)
    install_missing
    ;;
  *)
    echo "usage: $0 main|test|deps" >&2
    exit 2
    ;;
esac
