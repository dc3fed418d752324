#!/usr/bin/env bash
# End-to-end flood: `pathfinder-sim --flood N` against quar writing its audit
# log to a JSON Lines file, in events per second, beside the floor: the same
# flood read line by line by a plain program that discards the lines.
# Then the stop latency and memory figures of idle instances and tracks.
#
#   bench/flood.sh [N]        default N = 300000 (FLOOD_N); QUAR_BUILD_DIR picks the build
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUAR_BUILD_DIR:-$root/build}"
n="${1:-${FLOOD_N:-300000}}"
sim="$build/bin/pathfinder-sim"
quar="$build/bin/quar"
floor="$build/bench/flood-floor"
idle="$build/bench/idle-instances"
for program in "$sim" "$quar" "$floor"; do
  [ -x "$program" ] || { echo "flood: $program is missing; build first" >&2; exit 1; }
done

dir="$(mktemp -d /tmp/quar-flood.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT

start_sim() { # output file
  "$sim" --listen 127.0.0.1:0 --flood "$n" --targets 5 --duration 600 >"$1" &
  pids+=($!)
  for _ in $(seq 100); do
    port="$(sed -n '1s/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1")"
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "flood: the simulator did not start" >&2
  exit 1
}

now() { date +%s.%N; }

# The floor: the flood read and discarded.
start_sim "$dir/sim-floor.out"
floor_line="$("$floor" "$port")"
floor_rate="$(echo "$floor_line" | sed -n 's/.*= \([0-9]*\) lines\/s/\1/p')"

# Through quar: from the start of quar to the last line written.
start_sim "$dir/sim-quar.out"
cat >"$dir/devices.ini" <<INI
[radar-flood]
interface = Pathfinder
DEVIP = 127.0.0.1
HTTP_PORT = $port
GEO_POSITION = [48.137, 11.575]
ASSOCIATED_DEVICES = ["cam-north", "cam-east"]
INI
t0="$(now)"
"$quar" -M "$build/modules" -c "$dir/devices.ini" -a "$dir/events.jsonl" -l "$dir/quar.log" --control "$dir/control" &
quar_pid=$!
pids+=("$quar_pid")
# Wait for the simulator's summary of its client (sent everything), then
# for the file to stop growing.
for _ in $(seq 6000); do
  grep -q '^client 0 .* closed' "$dir/sim-quar.out" && break
  sleep 0.05
done
last_size=-1
while :; do
  size="$(stat -c %s "$dir/events.jsonl" 2>/dev/null || echo 0)"
  [ "$size" = "$last_size" ] && break
  last_size="$size"
  sleep 0.5
done
t1="$(stat -c %.9Y "$dir/events.jsonl")"
kill -TERM "$quar_pid"
wait "$quar_pid" || true
lines="$(wc -l <"$dir/events.jsonl")"
rate="$(echo "$lines $t0 $t1" | awk '{ printf "%.0f", $1 / ($3 - $2) }')"
bytes="$(stat -c %s "$dir/events.jsonl")"

echo "flood of $n reports (5 targets), one radar, loopback:"
echo "  through quar into JSON Lines: $lines events in $(echo "$t0 $t1" | awk '{ printf "%.3f", $2 - $1 }') s = $rate events/s ($((bytes / lines)) bytes a line)"
echo "  floor (read line by line, discarded): $floor_rate lines/s"
if [ "$lines" -ne "$n" ]; then
  echo "  WARNING: $lines events for $n reports" >&2
fi
if [ -x "$idle" ]; then
  echo "instances and tracks (idle-instances):"
  "$idle" 2>/dev/null | sed 's/^/  /'
fi
