#!/usr/bin/env bash
# The demo: a simulated radar on a free loopback port, quar running one radar
# device against it, and one readable line per audit event as it arrives.
#
#   scripts/demo.sh                  run until Ctrl-C
#   DEMO_SECONDS=10 scripts/demo.sh  run 10 seconds
#   DEMO_COT=udp:// make demo       also send the tracks and alarms as Cursor on Target (TAK)
#   DEMO_MQTT=1 scripts/demo.sh      also an MQTT broker of its own (mosquitto) on
#                                    loopback, quar publishing to it, its alarm and
#                                    status messages shown (make demo MQTT=1)
#
# Environment: QUAR_BUILD_DIR (default: build/ in the source tree) holds
# bin/quar, bin/pathfinder-sim and modules/; DEMO_DIR is where the devices
# file, the JSON Lines audit log and the logs go (default: a new temp dir).
# Everything the script starts is ended by its PID when it ends.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUAR_BUILD_DIR:-$root/build}"
quar="$build/bin/quar"
sim="$build/bin/pathfinder-sim"
modules="$build/modules"
seconds="${DEMO_SECONDS:-}"

for program in "$quar" "$sim"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is missing; build first (make build)" >&2
    exit 1
  fi
done
if ! command -v jq >/dev/null 2>&1; then
  echo "demo: jq is missing; scripts/deps.sh installs it" >&2
  exit 1
fi
if [ -n "$seconds" ] && ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "demo: DEMO_SECONDS must be a whole number of seconds, not '$seconds'" >&2
  exit 1
fi

dir="${DEMO_DIR:-}"
if [ -z "$dir" ]; then
  dir="$(mktemp -d /tmp/quar-demo.XXXXXX)"
else
  mkdir -p "$dir"
fi
devices="$dir/devices.ini"
events="$dir/events.jsonl"
log="$dir/quar.log"
sim_out="$dir/pathfinder-sim.out"
fifo="$dir/events.fifo"
alarms="$dir/alarms.jsonl"
alarm_fifo="$dir/alarms.fifo"
: >"$events"

sim_pid="" quar_pid="" tail_pid="" show_pid="" camera_pid="" ptz_pid="" field_pid="" alarm_tail_pid="" alarm_show_pid="" ack_pid=""
broker_pid="" mqtt_show_pid=""
started=()

stop_pid() { # PID [grace in tenths of a second]
  local pid="$1" grace="${2:-30}"
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < grace; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleaned=0
cleanup() {
  [ "$cleaned" -eq 1 ] && return 0
  cleaned=1
  # quar first, so that it flushes its last events; then the radar; then the
  # event display once it has shown what quar wrote.
  stop_pid "$ack_pid"
  stop_pid "$quar_pid"
  stop_pid "$sim_pid"
  stop_pid "$field_pid"
  stop_pid "$camera_pid"
  stop_pid "$ptz_pid"
  sleep 0.3
  stop_pid "$mqtt_show_pid"
  stop_pid "$broker_pid"
  stop_pid "$tail_pid"
  stop_pid "$show_pid"
  stop_pid "$alarm_tail_pid"
  stop_pid "$alarm_show_pid"
  rm -f "$fifo" "$alarm_fifo"
  echo
  echo "demo: stopped (pids ${started[*]:-none}); $(wc -l <"$events") events in $events"
  echo "demo: host log: $log"
  if [ -f "$alarms" ]; then
    echo "demo: $(wc -l <"$alarms") alarm log lines in $alarms"
  fi
  # An if, not &&: a demo ended before any snapshot still ends with its own status.
  if [ -f "$dir/snapshots/snapshots.jsonl" ]; then
    echo "demo: $(wc -l <"$dir/snapshots/snapshots.jsonl") snapshot-log lines (one per picture) in $dir/snapshots/snapshots.jsonl"
  fi
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# The first text that the sed script SCRIPT prints from FILE, waited for up
# to TRIES tenths of a second while PID runs; empty when none came:
# first_match PID FILE SCRIPT TRIES
first_match() {
  local pid="$1" file="$2" script="$3" tries="$4" found=""
  for _ in $(seq "$tries"); do
    found="$(sed -n "$script" "$file" 2>/dev/null | head -n 1 || true)"
    [ -n "$found" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$found"
}

# The port of a helper that prints "listening on 127.0.0.1:PORT" first:
# listening_port PID OUTPUT-FILE WHAT (exits the demo when it does not start).
listening_port() {
  local found
  found="$(first_match "$1" "$2" '1s/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' 50)"
  if [ -z "$found" ]; then
    echo "demo: $3 did not start:" >&2
    cat "$2" >&2
    exit 1
  fi
  echo "$found"
}

# The radar simulator on a free port of 127.0.0.1.
"$sim" --listen 127.0.0.1:0 --targets 4 --interval 1000 --position 48.137,11.575 >"$sim_out" 2>&1 &
sim_pid=$!
started+=("$sim_pid")
port="$(listening_port "$sim_pid" "$sim_out" "the simulator")"

# A second radar plays a scripted scene: a walker crossing a field (an
# alarm zone), a tree that jitters inside it (an exclusion area) and a car
# on a road (a watched zone); the zones are drawn in the zones file beside it.
scenario="$root/tools/pathfinder-sim/scenarios/field-and-road.json"
zones="$root/tools/pathfinder-sim/scenarios/field-and-road.zones.geojson"
field_out="$dir/pathfinder-sim-field.out"
"$sim" --listen 127.0.0.1:0 --scenario "$scenario" >"$field_out" 2>&1 &
field_pid=$!
started+=("$field_pid")
field_port="$(listening_port "$field_pid" "$field_out" "the scenario's simulator")"

# Two fake cameras on a free loopback port: they answer a test picture (the
# north one behind digest authentication, as most cameras are).
camera_out="$dir/fake-camera.out"
printf 'demo-password\n' >"$dir/camera-password"
chmod 600 "$dir/camera-password"
python3 "$root/tools/fake-camera/fake_camera.py" --listen 127.0.0.1:0 --password-file "$dir/camera-password" \
  >"$camera_out" 2>&1 &
camera_pid=$!
started+=("$camera_pid")
camera_port="$(listening_port "$camera_pid" "$camera_out" "the fake cameras")"

# A fake pan-tilt-zoom camera over ONVIF (same password), pointed by quar
# at the field's alarm and following it.
ptz_out="$dir/fake-onvif-camera.out"
python3 "$root/tools/fake-onvif-camera/fake_onvif_camera.py" --listen 127.0.0.1:0 \
  --password-file "$dir/camera-password" --move-time 0.5 --preset gate=0.25,0,0 --log "$dir/ptz-camera.jsonl" \
  >"$ptz_out" 2>&1 &
ptz_pid=$!
started+=("$ptz_pid")
ptz_port="$(listening_port "$ptz_pid" "$ptz_out" "the fake PTZ camera")"

# The scene's zones, with the PTZ camera named by the field too.
demo_zones="$dir/zones.geojson"
jq '.features |= map(if .properties.name == "field" then .properties.cameras += ["cam-ptz"] else . end)' \
  "$zones" >"$demo_zones"
zones="$demo_zones"

cat >"$devices" <<INI
; demo: one radar on the simulator, two cameras as witnesses
[radar-demo]
interface = Pathfinder
DEVIP = 127.0.0.1
HTTP_PORT = $port
GEO_POSITION = [48.137, 11.575]
ASSOCIATED_DEVICES = ["cam-north", "cam-east"]

[cam-north]
interface = Camera
SNAPSHOT_URL = http://127.0.0.1:$camera_port/digest/snapshot.jpg
USERNAME = operator
PASSWORD_FILE = $dir/camera-password

[cam-east]
interface = Camera
SNAPSHOT_URL = http://127.0.0.1:$camera_port/snapshot.jpg
MIN_INTERVAL_MS = 2000

; the scripted scene of the zones file
[radar-field]
interface = Pathfinder
DEVIP = 127.0.0.1
HTTP_PORT = $field_port
GEO_POSITION = [48.137, 11.575]
ASSOCIATED_DEVICES = ["cam-north", "cam-ptz"]

; a pan-tilt-zoom camera by the field, pointed at its alarms over ONVIF
[cam-ptz]
interface = Camera
SNAPSHOT_URL = http://127.0.0.1:$ptz_port/snapshot.jpg
ONVIF_URL = http://127.0.0.1:$ptz_port/onvif/device_service
USERNAME = operator
PASSWORD_FILE = $dir/camera-password
GEO_POSITION = [48.1366, 11.5718]
HEIGHT_M = 6
HOME_PRESET = gate
HOME_HOLD_MS = 5000
CUE_INTERVAL_MS = 1000
INI

# DEMO_MQTT=1: a mosquitto broker on a free loopback port, a user with a
# random password (in a file of this user's alone), quar publishing to it.
mqtt_args=()
if [ "${DEMO_MQTT:-0}" = 1 ]; then
  for tool in mosquitto mosquitto_passwd mosquitto_sub; do
    if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
      echo "demo: DEMO_MQTT=1 needs $tool: apt-get install mosquitto mosquitto-clients" >&2
      exit 1
    fi
  done
  mosquitto_bin="$(command -v mosquitto || echo /usr/sbin/mosquitto)"
  mqtt_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  mqtt_password_file="$dir/mqtt-password"
  (umask 077 && od -An -tx1 -N16 /dev/urandom | tr -d ' \n' >"$mqtt_password_file" && echo >>"$mqtt_password_file")
  mosquitto_passwd -b -c "$dir/broker.passwd" demo "$(head -n 1 "$mqtt_password_file")" >/dev/null 2>&1
  {
    [ "$(id -u)" -eq 0 ] && echo "user root"
    echo "listener $mqtt_port 127.0.0.1"
    echo "allow_anonymous false"
    echo "password_file $dir/broker.passwd"
    echo "log_dest file $dir/broker.log"
  } >"$dir/broker.conf"
  "$mosquitto_bin" -c "$dir/broker.conf" 2>>"$dir/broker.log" &
  broker_pid=$!
  started+=("$broker_pid")
  mqtt_args=(--mqtt "mqtt://127.0.0.1:$mqtt_port" --mqtt-user demo --mqtt-password-file "$mqtt_password_file"
    --mqtt-prefix quar/demo)
fi

# The HTTP server's access token: random, in a file of this user's alone.
token_file="$dir/http-token"
(umask 077 && od -An -tx1 -N24 /dev/urandom | tr -d ' \n' >"$token_file")
chmod 600 "$token_file"
token="$(cat "$token_file")"

# quar with its HTTP server on a free loopback port (the host log names it).
# DEMO_AUDIT_DB: a libpq connection string; the events go into that database too.
# DEMO_COT: a Cursor on Target target (udp://, tcp://HOST:PORT; off by
# default); the tracks and alarms go there too, to a TAK client or server.
"$quar" -M "$modules" -c "$devices" -a "$events" -l "$log" --control "$dir/control" --http 127.0.0.1:0 \
  --http-token-file "$token_file" --zones "$zones" --alarm-log "$alarms" ${DEMO_AUDIT_DB:+--audit-db "$DEMO_AUDIT_DB"} \
  ${DEMO_COT:+--cot "$DEMO_COT"} "${mqtt_args[@]}" &
quar_pid=$!
started+=("$quar_pid")
page="$(first_match "$quar_pid" "$log" 's/.*HTTP server on \(http:[^ ]*\) .*/\1/p' 100)"
if [ -z "$page" ]; then
  echo "demo: quar did not start its HTTP server; see $log" >&2
  exit 1
fi

# The login link: the token rides in the fragment, which the browser keeps to itself.
echo "demo: plan view: ${page}login#token=$token  (open it in a browser: radar, tracks and trails, live)"
echo "demo: radar simulator on 127.0.0.1:$port (pid $sim_pid)"
echo "demo: devices file: $devices"
echo "demo: JSON Lines audit log: $events"
echo "demo: zones: $zones; alarm log: $alarms (at the console: alarm list, zone list)"
echo "demo: host log: $log"
echo "demo: camera snapshots: $dir/snapshots (outcomes in snapshots.jsonl), fake cameras on 127.0.0.1:$camera_port"
echo "demo: cam-ptz, a fake PTZ camera on 127.0.0.1:$ptz_port, follows the field's alarm (its wedge on the plan view; at the console: device show cam-ptz; its requests in $dir/ptz-camera.jsonl)"
echo "demo: also ${page}api/tracks (GeoJSON), ${page}api/events (live events), ${page}metrics, ${page}api/cameras/cam-north/latest.jpg"
echo "demo:   each with the token as a bearer token: curl -H \"Authorization: Bearer \$(cat $token_file)\" ${page}metrics"

# The event display: follows the JSON Lines file, one line per event.
mkfifo "$fifo"
tail -n +1 -F "$events" >"$fifo" 2>/dev/null &
tail_pid=$!
started+=("$tail_pid")
jq -r --unbuffered '
  "\(.time[11:23])  \(.device)  track \(.classifiers["GEO-Pathfinder-trackid"].value // "?")"
  + "  id \(.id)"
  + "  lat \(.classifiers["GEO-lat"].value // "?")  lon \(.classifiers["GEO-lng"].value // "?")"
  + "  witnesses \((.witnesses // []) | join(","))"' <"$fifo" &
show_pid=$!
started+=("$show_pid")

# The alarm display: each change of an alarm, each crossing of a watched zone.
: >"$alarms"
mkfifo "$alarm_fifo"
tail -n +1 -F "$alarms" >"$alarm_fifo" 2>/dev/null &
alarm_tail_pid=$!
started+=("$alarm_tail_pid")
jq -r --unbuffered '
  if .alarm then "\(.time[11:23])  ALARM \(.change): zone \(.zone) (\(.severity)), \(.device) track \(.track_number), \(.state)"
    + (if .by != "quar" then " by \(.by)" + (if .note != "" then ": \(.note)" else "" end) else "" end)
  elif .crossing then "\(.time[11:23])  ZONE \(.zone): \(.device) track \(.track_number) \(.crossing)"
  else "\(.time[11:23])  ZONE \(.zone) \(if .armed then "armed" else "disarmed" end) by \(.by)" end' <"$alarm_fifo" &
alarm_show_pid=$!
started+=("$alarm_show_pid")

# An operator's acknowledgement of the first alarm, through the console, a
# few seconds after it opened.
(
  for _ in $(seq 600); do
    id="$(jq -r 'select(.change == "opened") | .alarm' "$alarms" 2>/dev/null | head -n 1)"
    if [ -n "$id" ]; then
      sleep 3
      "$quar" --control "$dir/control" -x "alarm ack $id seen on the plan view: a person walking" >/dev/null 2>&1 || true
      break
    fi
    sleep 0.5
  done
) &
ack_pid=$!
started+=("$ack_pid")

# The MQTT subscriber: alarm changes, the devices' status, the host's status.
if [ -n "$broker_pid" ]; then
  mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -u demo -P "$(head -n 1 "$mqtt_password_file")" \
    -t 'quar/demo/alarms/+' -t 'quar/demo/devices/+/status' -t 'quar/demo/status' -F 'MQTT  %t  %p' &
  mqtt_show_pid=$!
  started+=("$mqtt_show_pid")
  echo "demo: MQTT broker on 127.0.0.1:$mqtt_port (pid $broker_pid), user demo, password in $mqtt_password_file;"
  echo "demo:   the tracks: mosquitto_sub -p $mqtt_port -u demo -P \$(cat $mqtt_password_file) -t 'quar/demo/tracks/#' -v"
fi

echo "demo: quar running (pid $quar_pid); ${seconds:+ending after $seconds s, }Ctrl-C ends it; attach: $quar -r --control $dir/control"
echo "events (time UTC, device, track number, identity, latitude, longitude, witnesses):"

deadline=""
[ -n "$seconds" ] && deadline=$((SECONDS + seconds))
while kill -0 "$quar_pid" 2>/dev/null; do
  if [ -n "$deadline" ] && [ "$SECONDS" -ge "$deadline" ]; then
    exit 0
  fi
  sleep 0.2
done
status=0
wait "$quar_pid" || status=$?
quar_pid=""
echo "demo: quar ended by itself with status $status; see $log" >&2
exit 1
