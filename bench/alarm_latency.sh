#!/usr/bin/env bash
# Report-to-alarm latency at a set report rate: a simulator's radar with T
# targets, one report each per interval (default 1,000 targets every
# 100 ms = 10,000 reports/s), into quar with 1,000 alarm zones of 50
# vertices over the radar's whole range (bench/flood/flood_zones.py), so
# that tracks keep entering zones and opening alarms. `line-latency`
# (bench/flood/line_latency.cc) follows the audit file and the alarm log
# from outside and times each line from the report's read (the time the
# line carries: the audit entry's, taken when the module read the report;
# an opened alarm's is that of the report that opened it) to the moment it
# appears in the file. The audit file's lines, from the same reports in the
# same run, are the baseline. quar runs on two cores (taskset), the
# simulator and the watcher on others.
#
#   bench/alarm_latency.sh [SECONDS [ROUNDS]]   default 20 s (LATENCY_SECONDS), 3 rounds (LATENCY_ROUNDS)
#   LATENCY_TARGETS (1000), LATENCY_INTERVAL ms (100); QUAR_BUILD_DIR picks the build;
#   LATENCY_CPUS quar's two cores (default 2,3), LATENCY_OTHER_CPUS the others' (default 4,5)
#   QUAR_BASE_BUILD_DIR: a second quar build (the one before a change) runs in the same rounds, first
#   LATENCY_PERF=FILE records a profile of quar (perf record -g, the last round) into FILE
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUAR_BUILD_DIR:-$root/build}"
base="${QUAR_BASE_BUILD_DIR:-}"
seconds="${1:-${LATENCY_SECONDS:-20}}"
rounds="${2:-${LATENCY_ROUNDS:-3}}"
targets="${LATENCY_TARGETS:-1000}"
interval="${LATENCY_INTERVAL:-100}"
cpus="${LATENCY_CPUS:-2,3}"
others="${LATENCY_OTHER_CPUS:-4,5}"
sim="$build/bin/pathfinder-sim"
watcher="$build/bench/line-latency"
for program in "$sim" "$build/bin/quar" "$watcher"; do
  [ -x "$program" ] || { echo "alarm_latency: $program is missing; build first" >&2; exit 1; }
done

dir="$(mktemp -d /tmp/quar-alarm-latency.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT

port_of() { # file with "listening on 127.0.0.1:PORT"
  for _ in $(seq 200); do
    port="$(sed -n '1s/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1" 2>/dev/null)"
    [ -n "$port" ] && return 0
    sleep 0.02
  done
  echo "alarm_latency: no listener in $1" >&2
  exit 1
}

# The simulator's radar at 48.137,11.575 sees 10 km around: the zones cover that.
zones_made="$(python3 "$root/bench/flood/flood_zones.py" --box 48.04,11.42,48.23,11.73 "$dir/zones.geojson")"
echo "$targets targets every $interval ms ($((targets * 1000 / interval)) reports/s) for $seconds s, $rounds rounds;" \
  "quar on cores $cpus; $zones_made"

run_one() { # build label; prints the round's figures and sets p99
  local b="$1" label="$2"
  # The host log lies outside the folder the watcher follows, so that its
  # writes cost quar no notifications.
  rm -rf "$dir/events.jsonl" "$dir/alarms.jsonl" "$dir/log" "$dir/watch.out"
  mkdir "$dir/log"
  taskset -c "$others" "$watcher" "$dir/events.jsonl" "$dir/alarms.jsonl" >"$dir/watch.out" &
  local watch_pid=$!
  pids+=("$watch_pid")
  for _ in $(seq 500); do
    grep -q '^following' "$dir/watch.out" && break
    sleep 0.01
  done
  taskset -c "$others" "$sim" --listen 127.0.0.1:0 --targets "$targets" --interval "$interval" \
    --duration "$((seconds + 30))" >"$dir/sim.out" &
  local sim_pid=$!
  pids+=("$sim_pid")
  port_of "$dir/sim.out"
  printf '[radar-latency]\ninterface = Pathfinder\nDEVIP = 127.0.0.1\nHTTP_PORT = %s\nGEO_POSITION = [48.137, 11.575]\n' \
    "$port" >"$dir/devices.ini"
  taskset -c "$cpus" "$b/bin/quar" -M "$b/modules" -c "$dir/devices.ini" -a "$dir/events.jsonl" \
    -l "$dir/log/quar.log" --control "$dir/control" --zones "$dir/zones.geojson" --alarm-log "$dir/alarms.jsonl" &
  local quar_pid=$!
  pids+=("$quar_pid")
  local perf_pid=""
  if [ -n "${LATENCY_PERF:-}" ]; then
    sleep 0.1  # its threads started
    perf record -q -F 20000 -g -p "$quar_pid" -o "$LATENCY_PERF" 2>/dev/null &
    perf_pid=$!
  fi
  sleep "$seconds"
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
  fi
  kill -TERM "$quar_pid"
  wait "$quar_pid" || true
  kill -TERM "$sim_pid"
  wait "$sim_pid" || true
  sleep 0.5
  kill -TERM "$watch_pid"
  wait "$watch_pid" || true
  # All waited for: their numbers may be another process's from now on.
  pids=()
  local dropped
  dropped="$(sed -n 's/.*Alarms: \([0-9]*\) reports dropped.*/\1/p' "$dir/log/quar.log" | awk '{ n += $1 } END { print n + 0 }')"
  echo "  $label ($dropped reports dropped by the alarm queue):"
  sed -n -e "s|^$dir/events.jsonl: |    audit file (baseline): |p" -e "s|^$dir/alarms.jsonl: |    alarm log: |p" "$dir/watch.out"
  p99="$(sed -n "s|^$dir/alarms.jsonl: [^;]* p99 \\([0-9.]*\\) ms.*|\\1|p" "$dir/watch.out")"
}

p99s=()
for round in $(seq "$rounds"); do
  echo "round $round:"
  if [ -n "$base" ]; then
    run_one "$base" "quar before ($base)"
  fi
  run_one "$build" quar
  p99s+=("$p99")
done
echo "alarm log p99, median of $rounds rounds: $(printf '%s\n' "${p99s[@]}" | sort -n |
  awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }') ms (rounds: ${p99s[*]})"
