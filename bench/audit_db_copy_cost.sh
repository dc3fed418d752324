#!/usr/bin/env bash
# Where the database's time goes when rows go in: a flood of N reports
# (`pathfinder-sim --flood N`, two cameras as witnesses) through quar with
# --audit-db into a PostgreSQL server of the script's own; then the same
# rows, copied out of quar_event, copied in again by psql into quar_event
# (emptied first, a checkpoint before each) in several ways: text and binary
# COPY, one, two and four streams at once, 10,000-row transactions, and with
# the query indexes and the generated geography taken away one by one.
# Prints rows/s for each, so that each cost shows against the one before.
#
#   bench/audit_db_copy_cost.sh [N]     default N = 200000; QUAR_BUILD_DIR picks the build
#   PG_OPTIONS="-c max_wal_size=8GB ..." adds server settings
set -euo pipefail

# shellcheck source=bench/pg_server.sh
. "$(dirname "${BASH_SOURCE[0]}")/pg_server.sh"

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUAR_BUILD_DIR:-$root/build}"
n="${1:-200000}"
sim="$build/bin/pathfinder-sim"
quar="$build/bin/quar"
for program in "$sim" "$quar" "$pgbin/initdb"; do
  [ -x "$program" ] || { echo "audit_db_copy_cost: $program is missing" >&2; exit 1; }
done

pg_server_start dbcost "${PG_OPTIONS:-}"
psql_() { psql -X -q -At -h "$dir" -p "$port" -U postgres -d cost "$@"; }
psql -X -q -h "$dir" -p "$port" -U postgres -d postgres -c "CREATE DATABASE cost"
psql_ -c "CREATE EXTENSION postgis"

"$sim" --listen 127.0.0.1:0 --flood "$n" --targets 5 --duration 900 >"$dir/sim.out" &
pids+=($!)
for _ in $(seq 100); do
  sim_port="$(sed -n '1s/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$dir/sim.out")"
  [ -n "$sim_port" ] && break
  sleep 0.05
done
[ -n "${sim_port:-}" ] || { echo "audit_db_copy_cost: the simulator did not start" >&2; exit 1; }
printf '[radar-flood]\ninterface = Pathfinder\nDEVIP = 127.0.0.1\nHTTP_PORT = %s\nGEO_POSITION = [48.137, 11.575]\nASSOCIATED_DEVICES = ["cam-north", "cam-east"]\n' \
  "$sim_port" >"$dir/devices.ini"
"$quar" -M "$build/modules" -c "$dir/devices.ini" -a "$dir/events.jsonl" -l "$dir/quar.log" --control "$dir/quar.control" \
  --audit-db "host=$dir port=$port dbname=cost user=postgres" &
qpid=$!; pids+=("$qpid")
committed() { psql_ -c "SELECT coalesce(max(next_seq), 0) FROM quar_source WHERE log = 'events'" 2>/dev/null || echo 0; }
while [ "$(committed)" -lt "$n" ]; do sleep 0.2; done
kill -TERM "$qpid"; wait "$qpid" || true

cols="source_id, seq, time, device, type, subtype, track_id, classifiers, witnesses, snapshots, latitude, longitude"
first="$(psql_ -c "SELECT min(seq) FROM quar_event")"
rows="$(psql_ -c "SELECT count(*) FROM quar_event")"
# The rows in k parts (seq ranges) of one format.
export_parts() { # format k
  for i in $(seq 0 $(($2 - 1))); do
    psql_ -c "COPY (SELECT $cols FROM quar_event WHERE seq >= $first + $i * $rows / $2
      AND seq < $first + ($i + 1) * $rows / $2 ORDER BY seq) TO '$dir/rows-$1-$2-$i' WITH (FORMAT $1)"
  done
}
for k in 1 2 4; do export_parts text "$k"; done
export_parts binary 1
export_parts binary 2
split -l 10000 -d -a 4 "$dir/rows-text-1-0" "$dir/batch-"
chmod 644 "$dir"/rows-* "$dir"/batch-*

now() { date +%s.%N; }
# Empties the table, then copies the k parts of a format at once.
timed() { # label format k
  psql_ -c "TRUNCATE quar_event; CHECKPOINT"
  local t0 t1 p=()
  t0="$(now)"
  for i in $(seq 0 $(($3 - 1))); do
    psql_ -c "\\copy quar_event ($cols) FROM '$dir/rows-$2-$3-$i' WITH (FORMAT $2)" &
    p+=($!)
  done
  wait "${p[@]}"
  t1="$(now)"
  echo "$rows $t0 $t1 $1" | awk '{ l = $4; for (i = 5; i <= NF; ++i) l = l " " $i; printf "  %-58s %7.0f rows/s (%.2f s)\n", l ":", $1 / ($3 - $2), $3 - $2 }'
}
timed_batches() { # label
  psql_ -c "TRUNCATE quar_event; CHECKPOINT"
  local t0 t1
  t0="$(now)"
  for f in "$dir"/batch-*; do echo "\\copy quar_event ($cols) FROM '$f'"; done | psql_
  t1="$(now)"
  echo "$rows $t0 $t1 $1" | awk '{ l = $4; for (i = 5; i <= NF; ++i) l = l " " $i; printf "  %-58s %7.0f rows/s (%.2f s)\n", l ":", $1 / ($3 - $2), $3 - $2 }'
}

echo "psql COPY of $rows rows of quar_event (5 targets, 2 witness cameras), PostgreSQL 15 with PostGIS (settings: ${PG_OPTIONS:-defaults}):"
timed "text, one stream, every index" text 1
timed_batches "text, one stream, 10,000-row transactions"
timed "text, two streams" text 2
timed "text, four streams" text 4
timed "binary, one stream" binary 1
timed "binary, two streams" binary 2
psql_ -c "DROP INDEX quar_event_witnesses"
timed "text, one stream, without the witnesses' GIN" text 1
psql_ -c "DROP INDEX quar_event_position"
timed "text, one stream, also without the position's GiST" text 1
psql_ -c "ALTER TABLE quar_event DROP COLUMN position"
timed "text, one stream, also without the generated geography" text 1
psql_ -c "DROP INDEX quar_event_track; DROP INDEX quar_event_device"
timed "text, one stream, primary key only" text 1
timed "text, two streams, primary key only" text 2
timed "binary, one stream, primary key only" binary 1
