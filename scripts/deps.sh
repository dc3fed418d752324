#!/usr/bin/env bash
# Installs the Debian packages that one job needs, and only those:
#
#   scripts/deps.sh demo     building quar, the module and the simulator, and running the demo
#   scripts/deps.sh build    building everything, tests and benchmarks included
#   scripts/deps.sh test     build, and what the tests run against (PostgreSQL, Chromium, ...),
#                            ESLint for the page's JavaScript (npm, into tools/eslint/), an
#                            ONVIF client that checks the fake ONVIF camera (npm, tools/onvif-check/)
#                            and the CoT checker of the tests (npm, tools/cot-check/)
#   scripts/deps.sh fuzz     build, and clang with its sanitizer runtimes
#   scripts/deps.sh deb      build, and the Debian packaging tools
#   scripts/deps.sh --list JOB   prints the packages of JOB, one a line, and installs nothing
#
# Idempotent; prints nothing when everything is already there. When another
# package manager holds the lock (unattended upgrades), it waits for it.
set -euo pipefail

# What compiles libquar, the program, the module and the tools.
core=(
  g++ binutils make cmake ninja-build pkg-config scdoc
  libjansson-dev uuid-dev zlib1g-dev libgeos-dev libcctz-dev libgeographiclib-dev tzdata
  libreadline-dev libsystemd-dev libcurl4-openssl-dev libmicrohttpd-dev libpq-dev libnats-dev
  libxml2-dev libssl-dev libmosquitto-dev
)
# The demo: its event display, the fake camera, the plan view's map.
demo=(jq python3 procps libjs-leaflet)
# The test programs and benchmarks.
build=(libgtest-dev libgmock-dev libbenchmark-dev)
# What the tests start or read: real servers, a browser, validators, tools.
test=(
  clang libclang-rt-14-dev clang-tidy
  iproute2 procps util-linux jq
  postgresql postgresql-15-postgis-3 nats-server mosquitto mosquitto-clients openssl
  libjs-leaflet chromium python3 python3-prometheus-client
  tmux strace gzip logrotate
  man-db dpkg-dev fakeroot lintian systemd
  nodejs
)
# npm for the JavaScript tools: Debian's package, unless a Node.js that brings its own is there.
command -v npm >/dev/null 2>&1 || test+=(npm)
fuzz=(clang libclang-rt-14-dev)
deb=(dpkg-dev fakeroot lintian)

list=0
if [ "${1:-}" = "--list" ]; then
  list=1
  shift
fi
job="${1:-test}"
case "$job" in
  demo) packages=("${core[@]}" "${demo[@]}") ;;
  build) packages=("${core[@]}" "${build[@]}") ;;
  test) packages=("${core[@]}" "${build[@]}" "${test[@]}") ;;
  fuzz) packages=("${core[@]}" "${build[@]}" "${fuzz[@]}") ;;
  deb) packages=("${core[@]}" "${build[@]}" "${deb[@]}") ;;
  *)
    echo "deps: unknown job '$job' (demo, build, test, fuzz, deb)" >&2
    exit 1
    ;;
esac
if [ "$list" = 1 ]; then
  printf '%s\n' "${packages[@]}" | sort -u
  exit 0
fi

# The JavaScript tools of the tests, from npm as their committed lock files
# pin them, each into its node_modules (again when its lock changed): the
# linter of the page's JavaScript (tools/eslint) and an independent ONVIF
# client that cross-checks the fake ONVIF camera (tools/onvif-check), and
# the Cursor on Target parser and validator that the tests run over what
# quar sends (tools/cot-check).
npm_tools() {
  [ "$job" = test ] || return 0
  local root dir
  root="$(cd "$(dirname "$0")/.." && pwd)/tools"
  for dir in "$root/eslint" "$root/onvif-check" "$root/cot-check"; do
    if [ -d "$dir/node_modules" ] && [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]; then
      continue
    fi
    echo "deps: installing the npm packages of $dir (npm ci)"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  done
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  npm_tools
  exit 0
fi

echo "deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# apt-get waits up to 15 minutes for the dpkg lock; the package lists' lock
# has no such option, so the update is tried again while another holds it.
wait_lock=(-o DPkg::Lock::Timeout=900)
for attempt in $(seq 1 90); do
  if $sudo apt-get "${wait_lock[@]}" update -qq; then
    break
  fi
  [ "$attempt" -eq 90 ] && { echo "deps: apt-get update kept failing" >&2; exit 1; }
  echo "deps: apt-get update failed (the package lists may be locked); trying again in 10 s" >&2
  sleep 10
done
$sudo apt-get "${wait_lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
npm_tools
