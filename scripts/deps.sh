#!/usr/bin/env bash
# Installs the Debian packages that building, testing, fuzzing and the demo
# need. Idempotent; prints nothing when everything is already there.
set -euo pipefail

packages=(
  g++ binutils make cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libjansson-dev uuid-dev zlib1g-dev
  clang libclang-rt-14-dev
  iproute2 procps util-linux
  jq
  libreadline-dev libsystemd-dev libcurl4-openssl-dev libmicrohttpd-dev
  libpq-dev postgresql postgresql-15-postgis-3
  libjs-leaflet
  chromium python3 python3-prometheus-client
  tmux strace
  scdoc man-db dpkg-dev fakeroot systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
