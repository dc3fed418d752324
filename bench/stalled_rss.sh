#!/usr/bin/env bash
# Peak RSS of quar whose audit destination stalls: one radar flooding
# (`pathfinder-sim --flood`), 1,000 associated cameras (each event names them
# all as witnesses and snapshot requests, about 90 KB per entry), the audit
# log on stdout into a FIFO that is opened but never read. The audit queue
# holds at most 64 MiB of entries, so the peak must stay near that instead of
# growing with the 65,536 entries the queue also allows (about 6 GB of such
# entries). Beside it, in the same run: the same quar with a reader that
# drains stdout (the writer, busy with 2,000 names per entry, is then the
# slow end, so its queue fills too), and the same quar idle (its radar's
# port refuses: the baseline without any entry).
#
#   bench/stalled_rss.sh [SECONDS]   default 15 s per run (STALLED_SECONDS)
#   QUAR_BUILD_DIR picks the build; STALLED_CAMERAS the number of cameras
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUAR_BUILD_DIR:-$root/build}"
seconds="${1:-${STALLED_SECONDS:-15}}"
cameras="${STALLED_CAMERAS:-1000}"
sim="$build/bin/pathfinder-sim"
quar="$build/bin/quar"
for program in "$sim" "$quar"; do
  [ -x "$program" ] || { echo "stalled_rss: $program is missing; build first" >&2; exit 1; }
done

dir="$(mktemp -d /tmp/quar-stalled.XXXXXX)"
pids=()
cleanup() {
  # This shell's background processes that still run (its job table: a
  # number once started and since ended may be another program's by now).
  for pid in $(jobs -p); do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT

"$sim" --listen 127.0.0.1:0 --flood 1000000000 --targets 8 --duration 3600 >"$dir/sim.out" &
pids+=($!)
port=""
for _ in $(seq 200); do
  port="$(sed -n '1s/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$dir/sim.out" 2>/dev/null)"
  [ -n "$port" ] && break
  sleep 0.02
done
[ -n "$port" ] || { echo "stalled_rss: the simulator did not start" >&2; exit 1; }

list="$(seq -f '"cam-%04g"' 1 "$cameras" | paste -sd, -)"
cat >"$dir/devices.ini" <<EOF
[radar-1]
interface = Pathfinder
DEVIP = 127.0.0.1
HTTP_PORT = $port
GEO_POSITION = [48.137, 11.575]
ASSOCIATED_DEVICES = [$list]
EOF
sed "s/^HTTP_PORT = .*/HTTP_PORT = 1/" "$dir/devices.ini" >"$dir/idle.ini"

peak_kib() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$1/status"; }

# One run: quar for $seconds with stdout into $1 (a command reading it).
run() {
  local how="$1" pid peak
  mkfifo "$dir/out.$how"
  local devices="$dir/devices.ini"
  [ "$how" = idle ] && devices="$dir/idle.ini"
  if [ "$how" = stalled ]; then
    exec 3<>"$dir/out.$how"  # a reader that never reads
  else
    cat "$dir/out.$how" >/dev/null &
    pids+=($!)
  fi
  "$quar" -M "$build/modules" -c "$devices" -a - -l "$dir/quar.$how.log" --control "$dir/control.$how" \
    >"$dir/out.$how" &
  pid=$!
  pids+=($pid)
  sleep "$seconds"
  peak="$(peak_kib "$pid")"
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  [ "$how" = stalled ] && exec 3<&-
  echo "$peak"
}

idle="$(run idle)"
draining="$(run draining)"
stalled="$(run stalled)"
awk -v s="$stalled" -v d="$draining" -v i="$idle" -v c="$cameras" -v t="$seconds" 'BEGIN {
  printf "%d cameras per radar, %d s per run, peak RSS (VmHWM):\n", c, t
  printf "  idle (no entries, baseline)   %7.1f MiB\n", i / 1024
  printf "  draining destination          %7.1f MiB  (%+.1f MiB over idle)\n", d / 1024, (d - i) / 1024
  printf "  stalled destination           %7.1f MiB  (%+.1f MiB over idle; audit queue byte limit 64 MiB)\n", s / 1024, (s - i) / 1024
  printf "  stalled / idle: %.2f\n", s / i
}'
