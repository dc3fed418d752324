#!/usr/bin/env bash
# End-to-end flood: one radar's flood through quar into a JSON Lines file,
# beside its floor, in one run. A simulator's flood (`pathfinder-sim --flood
# N`, five targets) is recorded once and then served by `flood-source` as
# fast as the reader takes it, so the figures measure the reader:
#  - floor: `flood-floor`, one plain thread doing the same work (validate,
#    exact parse, track table, geolocation, the same JSON line) into a file;
#  - quar: quar with one radar (two associated cameras) on two cores
#    (taskset), from its start to the file's last write; CPU from /proc.
# The floor's file and quar's must match byte for byte apart from times and
# identities. With QUAR_BASE_BUILD_DIR, a second quar build (the one before
# a change) runs in the same rounds, interleaved. With FLOOD_HTTP=1 each
# round also runs quar (and the build before, when given) with its HTTP
# server on (--http on loopback) and one event stream client (curl on
# /api/events) reading every event.
# With FLOOD_COT=1 each round also runs quar with the track picture alone
# (--track-picture) and with --cot to one consumer (a TCP listener on
# loopback that counts the events it reads).
# With FLOOD_MQTT=1 each round also runs quar with --track-picture (the
# track picture alone, which --mqtt starts), then with --mqtt to a mosquitto
# broker of the script's own on loopback (a user and password) and one
# subscriber (mosquitto_sub on quar/flood/#) counting what it gets.
# FLOOD_SYSCALLS=1 counts quar's futex and write calls (perf stat);
# FLOOD_PERF=FILE records a profile of quar (perf record -g) into FILE
# (of the many-radars run too, whose CPU figure is then perf's own);
# FLOOD_ALLOCS=1 counts allocations per event on the radar's and the
# writer's threads (count-allocs.so). With FLOOD_CAMERAS=1 each round also
# runs quar with the two associated devices declared as cameras (a fake
# camera on loopback, tools/fake-camera): every event then asks both for a
# picture, and the snapshot log must answer every request exactly once.
# With FLOOD_ZONES=1 each round also runs quar with 1,000 alarm zones of 50
# vertices each (FLOOD_ZONE_COUNT, FLOOD_ZONE_VERTICES), a zones file
# written from the first round's positions (bench/flood/flood_zones.py) so
# that every report of the flood falls inside some zone; the two runs
# alternate, and the end gives the median of the rounds' rate ratios (zones
# on / off). Reports the alarm service dropped (a full queue) are named.
# With QUAR_BASE_BUILD_DIR the build before runs with the zones too.
#
#   bench/flood.sh [N [ROUNDS]]   default N = 1000000 (FLOOD_N), 3 rounds (FLOOD_ROUNDS)
#   QUAR_BUILD_DIR picks the build; FLOOD_CPUS the two cores (default 2,3)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUAR_BUILD_DIR:-$root/build}"
base="${QUAR_BASE_BUILD_DIR:-}"
n="${1:-${FLOOD_N:-1000000}}"
rounds="${2:-${FLOOD_ROUNDS:-3}}"
cpus="${FLOOD_CPUS:-2,3}"
sim="$build/bin/pathfinder-sim"
source_program="$build/bench/flood-source"
floor="$build/bench/flood-floor"
idle="$build/bench/idle-instances"
for program in "$sim" "$build/bin/quar" "$floor" "$source_program"; do
  [ -x "$program" ] || { echo "flood: $program is missing; build first" >&2; exit 1; }
done

# With FLOOD_PERF=FILE, quar runs under `perf record -g` into FILE.
profiler=(perf record -g -o "${FLOOD_PERF:-}" --)

dir="$(mktemp -d /tmp/quar-flood.XXXXXX)"
pids=()
# At exit: the background processes of this shell that still run, from
# the shell's own job table (a number once started and since ended may be
# another program's by now).
cleanup() {
  local pid
  for pid in $(jobs -p); do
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
  echo "flood: no listener in $1" >&2
  exit 1
}

# Record the flood once.
"$sim" --listen 127.0.0.1:0 --flood "$n" --targets 5 --duration 600 >"$dir/sim.out" &
pids+=($!)
port_of "$dir/sim.out"
exec 3<>"/dev/tcp/127.0.0.1/$port"
cat <&3 >"$dir/flood.nmea"
exec 3<&-
kill -TERM "${pids[-1]}" 2>/dev/null || true
reports="$(grep -c '^\$RATTM' "$dir/flood.nmea")"

serve() {
  "$source_program" "$dir/flood.nmea" >"$dir/source.out" &
  pids+=($!)
  port_of "$dir/source.out"
}

# With FLOOD_CAMERAS=1, one fake camera serves both cameras' pictures.
camera_port=""
if [ -n "${FLOOD_CAMERAS:-}" ]; then
  python3 "$root/tools/fake-camera/fake_camera.py" --listen 127.0.0.1:0 >"$dir/camera.out" &
  pids+=($!)
  port_of "$dir/camera.out"
  camera_port="$port"
fi

# The snapshot log's accounting: the requests its lines answer, per
# camera (a line of one request where a build writes those), its lines and
# its pictures.
snapshot_summary() { # snapshots.jsonl events
  python3 - "$1" "$2" <<'PY'
import json, sys
answered, lines, pictures = {}, 0, 0
for line in open(sys.argv[1]):
    v = json.loads(line)
    lines += 1
    n = 1 if "event" in v else v.get("requests", 0)
    answered[v["camera"]] = answered.get(v["camera"], 0) + n
    pictures += v["outcome"] == "fetched"
events = int(sys.argv[2])
ok = all(answered.get(c, 0) == events for c in ("cam-north", "cam-east"))
print("snapshot log: %d lines, %d pictures, requests answered %s%s" % (lines, pictures,
      ", ".join("%s %d" % kv for kv in sorted(answered.items())), "" if ok else " (NOT every request)"))
PY
}

normalize() { # JSON Lines file: times and identities made equal
  sed -E -e 's/"time":"[^"]*"/"time":"T"/' -e 's/"id":"[^"]*"/"id":"I"/' \
    -e 's/"inited_at":"[0-9]*"/"inited_at":"T"/' -e 's/"created":"[0-9]*"/"created":"T"/' "$1"
}

run_floor() {
  serve
  "$floor" "$port" "$dir/floor.jsonl" radar-flood cam-north cam-east | sed -n 's/^floor: //p'
}

run_quar() { # build dir [http]; prints "EVENTS events in S s = R events/s, CPU C s"
  local b="$1" mode="${2:-}"
  serve
  cat >"$dir/devices.ini" <<INI
[radar-flood]
interface = Pathfinder
DEVIP = 127.0.0.1
HTTP_PORT = $port
GEO_POSITION = [48.137, 11.575]
ASSOCIATED_DEVICES = ["cam-north", "cam-east"]
INI
  local snapshots=()
  local zoning=()
  if [ "$mode" = zones ]; then
    rm -f "$dir/alarms.jsonl"
    zoning=(--zones "$dir/zones.geojson" --alarm-log "$dir/alarms.jsonl")
  fi
  if [ "$mode" = cameras ]; then
    printf '[%s]\ninterface = Camera\nSNAPSHOT_URL = http://127.0.0.1:%s/snapshot.jpg\n' \
      cam-north "$camera_port" cam-east "$camera_port" >>"$dir/devices.ini"
    rm -rf "$dir/snaps"
    snapshots=(-s "$dir/snaps")
  fi
  # The subscriber is there before quar starts (and outside the timing).
  local mqtt=() mqtt_sub_pid=""
  if [ "$mode" = picture ]; then
    mqtt=(--track-picture)
  fi
  if [ "$mode" = mqtt ]; then
    mqtt=(--mqtt "mqtt://127.0.0.1:$mqtt_port" --mqtt-user bench --mqtt-password-file "$dir/mqtt-password" --site flood)
    mosquitto_sub -p "$mqtt_port" -u bench -P "$(head -n 1 "$dir/mqtt-password")" -t 'quar/flood/#' >"$dir/mqtt.out" &
    mqtt_sub_pid=$!
    pids+=("$mqtt_sub_pid")
    sleep 0.3
  fi
  rm -f "$dir/events.jsonl"
  local t0 t1 pid last_size size ticks lines
  t0="$(date +%s.%N)"
  # A control socket of its own where the build has one, so that no other
  # quar's socket is in the way.
  # (The help text is read whole first: grep -q leaving early would end quar
  # with SIGPIPE, which pipefail takes for a missing option.)
  local help control=()
  help="$("$b/bin/quar" --help 2>&1 || true)"
  if grep -q -- '--control' <<<"$help"; then
    control=(--control "$dir/control")
  fi
  local http=() auth=()
  if [ "$mode" = http ]; then
    http=(--http 127.0.0.1:0)
    # A build that wants a token on loopback too gets one (the stream client sends it).
    if grep -q -- '--http-open-loopback' <<<"$help"; then
      (umask 077 && od -An -tx1 -N24 /dev/urandom | tr -d ' \n' >"$dir/http-token")
      http+=(--http-token-file "$dir/http-token")
      auth=(-H "Authorization: Bearer $(cat "$dir/http-token")")
    fi
  fi
  local cot=() cot_pid=""
  rm -f "$dir/cot.out"
  [ "$mode" = picture ] && cot=(--track-picture)
  if [ "$mode" = cot ]; then
    python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept(); n = 0
while True:
    data = c.recv(65536)
    if not data: break
    n += data.count(b"</event>")
    print(n, flush=True)
' >"$dir/cot.out" &
    cot_pid=$!
    pids+=("$cot_pid")
    for _ in $(seq 500); do
      [ -s "$dir/cot.out" ] && break
      sleep 0.01
    done
    cot=(--cot "tcp://127.0.0.1:$(head -n 1 "$dir/cot.out")")
  fi
  rm -f "$dir/quar.log" "$dir/sse.out"
  # With FLOOD_SYSCALLS=1, quar runs under `perf stat` counting its futex
  # and write calls (all threads).
  local counter=()
  if [ -n "${FLOOD_SYSCALLS:-}" ]; then
    counter=(perf stat -x, -e syscalls:sys_enter_futex,syscalls:sys_enter_write -o "$dir/syscalls.txt" --)
  elif [ -n "${FLOOD_PERF:-}" ]; then
    counter=("${profiler[@]}")
  fi
  # With FLOOD_ALLOCS=1, allocations are counted per thread (count-allocs.so).
  local preload=()
  rm -f "$dir/allocs.txt"
  if [ -n "${FLOOD_ALLOCS:-}" ]; then
    preload=(env LD_PRELOAD="$build/bench/count-allocs.so" QUAR_COUNT_ALLOCS="$dir/allocs.txt")
  fi
  "${counter[@]}" "${preload[@]}" taskset -c "$cpus" "$b/bin/quar" -M "$b/modules" -c "$dir/devices.ini" -a "$dir/events.jsonl" \
    -l "$dir/quar.log" "${control[@]}" "${http[@]}" "${snapshots[@]}" "${zoning[@]}" "${cot[@]}" "${mqtt[@]}" &
  pid=$!
  pids+=("$pid")
  local wrapper=""
  if [ -n "${FLOOD_SYSCALLS:-}${FLOOD_PERF:-}" ]; then
    wrapper="$pid"
    for _ in $(seq 200); do
      pid="$(pgrep -P "$wrapper" | head -1)" && [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = quar ] && break
      sleep 0.01
    done
  fi
  local curl_pid=""
  if [ "$mode" = http ]; then
    local url=""
    for _ in $(seq 500); do
      url="$(sed -n 's/.*HTTP server on \(http:[^ ]*\) .*/\1/p' "$dir/quar.log" 2>/dev/null | head -n 1 || true)"
      [ -n "$url" ] && break
      sleep 0.002
    done
    curl -sN --no-buffer "${auth[@]}" "${url}api/events" -o "$dir/sse.out" &
    curl_pid=$!
    pids+=("$curl_pid")
  fi
  for _ in $(seq 6000); do
    grep -q '^sent ' "$dir/source.out" && break
    sleep 0.02
  done
  last_size=-1
  while :; do
    size="$(stat -c %s "$dir/events.jsonl" 2>/dev/null || echo 0)"
    [ "$size" = "$last_size" ] && break
    last_size="$size"
    sleep 0.3
  done
  t1="$(stat -c %.9Y "$dir/events.jsonl")"
  ticks="$(awk '{ print $14 + $15 }' "/proc/$pid/stat")"
  # CPU of the two busiest threads (the radar's and the writer's), by name.
  local busiest
  busiest="$(for task in /proc/"$pid"/task/*; do
    echo "$(cat "$task/comm" 2>/dev/null) $(awk '{ print $14 + $15 }' "$task/stat" 2>/dev/null)"
  done | sort -k2,2nr | head -2 | awk -v hz="$(getconf CLK_TCK)" '{ sep = NR > 1 ? ", " : ""; printf "%s%s %.2f s", sep, $1, $2 / hz }')"
  kill -TERM "$pid"
  if [ -n "$wrapper" ]; then
    wait "$wrapper" || true
  else
    wait "$pid" || true
  fi
  local streamed=""
  if [ -n "$curl_pid" ]; then
    wait "$curl_pid" 2>/dev/null || true
    streamed=", $(grep -c '^data: ' "$dir/sse.out" || true) streamed to the event stream client"
  fi
  if [ -n "$cot_pid" ]; then
    wait "$cot_pid" 2>/dev/null || true
    streamed=", $(tail -n 1 "$dir/cot.out") CoT events to the consumer"
  fi
  if [ -n "$mqtt_sub_pid" ]; then
    sleep 0.5
    kill -TERM "$mqtt_sub_pid" 2>/dev/null || true
    wait "$mqtt_sub_pid" 2>/dev/null || true
    streamed=", $(wc -l <"$dir/mqtt.out") MQTT messages to the subscriber"
  fi
  lines="$(wc -l <"$dir/events.jsonl")"
  if [ "$mode" = zones ]; then
    local dropped
    dropped="$(sed -n 's/.*Alarms: \([0-9]*\) reports dropped.*/\1/p' "$dir/quar.log" | awk '{ n += $1 } END { print n + 0 }')"
    streamed="$streamed; alarm log $(wc -l <"$dir/alarms.jsonl" 2>/dev/null || echo 0) lines, $dropped reports dropped by the alarm queue"
  fi
  if [ "$mode" = cameras ]; then
    streamed="$streamed; $(snapshot_summary "$dir/snaps/snapshots.jsonl" "$lines")"
  fi
  streamed="$streamed; threads: $busiest"
  if [ -f "$dir/allocs.txt" ]; then
    # Per thread name (a build without thread names shows them all as "quar").
    streamed="$streamed$(awk -v n="$lines" '$1 == "ALLOCS" && $3 / n >= 0.001 {
      printf ", thread %s %.2f allocations per event", $2, $3 / n }' "$dir/allocs.txt")"
  fi
  if [ -n "${FLOOD_SYSCALLS:-}" ]; then
    streamed="$streamed$(awk -F, -v n="$lines" '/sys_enter_futex/ { f = $1 } /sys_enter_write/ { w = $1 }
      END { printf ", futex %d (%.0f per million events), write %d", f, f * 1e6 / n, w }' "$dir/syscalls.txt")"
  fi
  echo "$lines $t0 $t1 $ticks $(getconf CLK_TCK)" |
    awk -v streamed="$streamed" '{ s = $3 - $2; printf "%d events in %.3f s = %.0f events/s, CPU %.2f s (%.2f s per million)%s\n", $1, s, $1 / s, $4 / $5, $4 / $5 * 1e6 / $1, streamed }'
}

# Many radars at 1 Hz (FLOOD_MANY="1000x200 1000x100"): R devices against
# one simulator serving R clients with T targets each, one report per
# target a second, for FLOOD_MANY_SECONDS (60); quar on the two cores.
# Written must equal sent (the simulator's reports that are not "lost");
# CPU is quar's user + system time over the run.
run_many() { # build radars targets
  local b="$1" radars="$2" targets="$3" seconds="${FLOOD_MANY_SECONDS:-60}"
  "$sim" --listen 127.0.0.1:0 --targets "$targets" --interval 1000 --duration "$((seconds + 5))" >"$dir/many-sim.out" &
  local sim_pid=$!
  pids+=("$sim_pid")
  port_of "$dir/many-sim.out"
  : >"$dir/many.ini"
  for i in $(seq "$radars"); do
    printf '[radar-%d]\ninterface = Pathfinder\nDEVIP = 127.0.0.1\nHTTP_PORT = %d\nGEO_POSITION = [48.137, 11.575]\nASSOCIATED_DEVICES = ["cam-north", "cam-east"]\n' \
      "$i" "$port" >>"$dir/many.ini"
  done
  # (The help text is read whole first: grep -q leaving early would end quar
  # with SIGPIPE, which pipefail takes for a missing option.)
  local help control=()
  help="$("$b/bin/quar" --help 2>&1 || true)"
  if grep -q -- '--control' <<<"$help"; then
    control=(--control "$dir/control")
  fi
  rm -f "$dir/many.jsonl"
  ulimit -n 65536 2>/dev/null || true
  local profile=()
  [ -n "${FLOOD_PERF:-}" ] && profile=("${profiler[@]}")
  taskset -c "$cpus" "${profile[@]}" "$b/bin/quar" -M "$b/modules" -c "$dir/many.ini" -a "$dir/many.jsonl" -l "$dir/many.log" \
    "${control[@]}" &
  local pid=$!
  pids+=("$pid")
  wait "$sim_pid" || true
  sleep 1
  local ticks
  ticks="$(awk '{ print $14 + $15 }' "/proc/$pid/stat")"
  kill -TERM "$pid"
  wait "$pid" || true
  local sent written
  sent="$(awk '/^client .* closed/ { for (i = 1; i < NF; ++i) { if ($i == "rattm") r += $(i + 1); if ($i == "lost") l += $(i + 1) } }
    END { print r - l }' "$dir/many-sim.out")"
  written="$(wc -l <"$dir/many.jsonl")"
  echo "$radars radars x $targets targets at 1 Hz for ${seconds} s: sent $sent, written $written, CPU $(echo "$ticks $(getconf CLK_TCK) $seconds" |
    awk '{ printf "%.2f s = %.2f cores", $1 / $2, $1 / $2 / ($3 + 6) }')"
}

if [ -n "${FLOOD_MANY:-}" ]; then
  for shape in $FLOOD_MANY; do
    r="${shape%x*}"
    t="${shape#*x}"
    [ -n "$base" ] && echo "quar before: $(run_many "$base" "$r" "$t")"
    echo "quar: $(run_many "$build" "$r" "$t")"
  done
  exit 0
fi

check_files() { # the last run's file against the floor's
  if cmp -s <(normalize "$dir/floor.jsonl") <(normalize "$dir/events.jsonl"); then
    echo "  files: quar's and the floor's lines are equal apart from times and identities"
  else
    echo "  files: DIFFER apart from times and identities:" >&2
    diff <(normalize "$dir/floor.jsonl") <(normalize "$dir/events.jsonl") | head -4 >&2
  fi
}

rate_of() { sed -n 's/.* = \([0-9]*\) events\/s.*/\1/p' <<<"$1"; }
ratios=()
if [ -n "${FLOOD_MQTT:-}" ]; then
  mqtt_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  (umask 077 && od -An -tx1 -N16 /dev/urandom | tr -d ' \n' >"$dir/mqtt-password" && echo >>"$dir/mqtt-password")
  mosquitto_passwd -b -c "$dir/broker.passwd" bench "$(head -n 1 "$dir/mqtt-password")" >/dev/null 2>&1
  {
    [ "$(id -u)" -eq 0 ] && echo "user root"
    printf 'listener %s 127.0.0.1\nallow_anonymous false\npassword_file %s\n' "$mqtt_port" "$dir/broker.passwd"
  } >"$dir/broker.conf"
  /usr/sbin/mosquitto -c "$dir/broker.conf" 2>"$dir/broker.log" &
  pids+=("$!")
  sleep 0.5
fi

echo "flood of $reports reports (5 targets), one radar, loopback, quar on cores $cpus; $rounds rounds"
for round in $(seq "$rounds"); do
  echo "round $round:"
  echo "  floor (one thread, same work and lines): $(run_floor)"
  if [ -n "$base" ]; then
    echo "  quar before ($base): $(run_quar "$base")"
    check_files
  fi
  alone="$(run_quar "$build")"
  echo "  quar: $alone"
  check_files
  if [ -n "${FLOOD_ZONES:-}" ]; then
    if [ ! -f "$dir/zones.geojson" ]; then
      echo "  zones: $(python3 "$root/bench/flood/flood_zones.py" --events "$dir/events.jsonl" \
        --count "${FLOOD_ZONE_COUNT:-1000}" --vertices "${FLOOD_ZONE_VERTICES:-50}" "$dir/zones.geojson")"
    fi
    if [ -n "$base" ]; then
      echo "  quar before with the zones: $(run_quar "$base" zones)"
      check_files
    fi
    zoned="$(run_quar "$build" zones)"
    echo "  quar with the zones: $zoned"
    check_files
    ratio="$(awk -v a="$(rate_of "$alone")" -v z="$(rate_of "$zoned")" 'BEGIN { printf "%.3f", z / a }')"
    ratios+=("$ratio")
    echo "  zones on / off: $ratio"
  fi
  if [ -n "${FLOOD_CAMERAS:-}" ]; then
    if [ -n "$base" ]; then
      echo "  quar before, two cameras declared: $(run_quar "$base" cameras)"
      check_files
    fi
    echo "  quar, two cameras declared: $(run_quar "$build" cameras)"
    check_files
  fi
  if [ -n "${FLOOD_COT:-}" ]; then
    echo "  quar --track-picture (the picture that --cot reads, alone): $(run_quar "$build" picture)"
    check_files
    echo "  quar --cot, one TCP consumer: $(run_quar "$build" cot)"
    check_files
  fi
  if [ -n "${FLOOD_MQTT:-}" ]; then
    echo "  quar --track-picture (what --mqtt reads the tracks from): $(run_quar "$build" picture)"
    check_files
    echo "  quar --mqtt, one subscriber: $(run_quar "$build" mqtt)"
    check_files
  fi
  if [ -n "${FLOOD_HTTP:-}" ]; then
    if [ -n "$base" ]; then
      echo "  quar before --http, one event stream client: $(run_quar "$base" http)"
      check_files
    fi
    echo "  quar --http, one event stream client: $(run_quar "$build" http)"
    check_files
  fi
done
if [ "${#ratios[@]}" -gt 0 ]; then
  echo "zones on / off, median of ${#ratios[@]} rounds: $(printf '%s\n' "${ratios[@]}" | sort -n |
    awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }') (rounds: ${ratios[*]})"
fi
if [ -x "$idle" ] && [ -z "${FLOOD_SKIP_IDLE:-}" ]; then
  echo "instances and tracks (idle-instances):"
  "$idle" 2>/dev/null | sed 's/^/  /'
fi
