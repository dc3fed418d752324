#!/usr/bin/env bash
# The audit database sink: a flood of N reports (`pathfinder-sim --flood N`)
# through quar into the JSON Lines file alone, then the same flood into the
# file and a local PostgreSQL server at once (--audit-db), in events per
# second; then the catch-up after an outage: quar started on a file of N
# entries that the database has none of, timed until the last is committed;
# then the anchor: psql COPY of the same rows (the same COPY text) into the
# same table, emptied, on one stream and on two at once.
# The server is one of the script's own (initdb into a temporary folder,
# as nobody when run as root), with its default settings.
#
#   bench/audit_db_flood.sh [N]     default N = 1000000; QUAR_BUILD_DIR picks the build
#   PG_OPTIONS="-c max_wal_size=8GB ..." adds server settings
#   DB_CONNECTIONS=N   quar's --audit-db-connections (its default otherwise)
set -euo pipefail

# shellcheck source=bench/pg_server.sh
. "$(dirname "${BASH_SOURCE[0]}")/pg_server.sh"

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUAR_BUILD_DIR:-$root/build}"
n="${1:-${FLOOD_N:-1000000}}"
sim="$build/bin/pathfinder-sim"
quar="$build/bin/quar"
for program in "$sim" "$quar" "$pgbin/initdb"; do
  [ -x "$program" ] || { echo "audit_db_flood: $program is missing" >&2; exit 1; }
done

pg_server_start dbflood "${PG_OPTIONS:-}"
psql_() { psql -X -q -At -h "$dir" -p "$port" -U postgres "$@"; }
conninfo() { echo "host=$dir port=$port dbname=$1 user=postgres"; }
connections=()
[ -n "${DB_CONNECTIONS:-}" ] && connections=(--audit-db-connections "$DB_CONNECTIONS")
for db in flood catchup; do
  psql_ -d postgres -c "CREATE DATABASE $db"
  psql_ -d "$db" -c "CREATE EXTENSION postgis"
done
committed() { psql_ -d "$1" -c "SELECT coalesce(max(next_seq), 0) FROM quar_source" 2>/dev/null || echo 0; }

now() { date +%s.%N; }

start_sim() { # output file
  "$sim" --listen 127.0.0.1:0 --flood "$n" --targets 5 --duration 900 >"$1" &
  pids+=($!)
  for _ in $(seq 100); do
    sim_port="$(sed -n '1s/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1")"
    [ -n "$sim_port" ] && return 0
    sleep 0.05
  done
  echo "audit_db_flood: the simulator did not start" >&2
  exit 1
}

devices() { # file port
  printf '[radar-flood]\ninterface = Pathfinder\nDEVIP = 127.0.0.1\nHTTP_PORT = %s\nGEO_POSITION = [48.137, 11.575]\nASSOCIATED_DEVICES = ["cam-north", "cam-east"]\n' "$2" >"$1"
}

lines_of() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }

# The time at which the file first held n lines.
wait_file() { # file
  while [ "$(lines_of "$1")" -lt "$n" ]; do sleep 0.05; done
  now
}
wait_db() { # database
  while [ "$(committed "$1")" -lt "$n" ]; do sleep 0.1; done
  now
}
rate() { echo "$n $1 $2" | awk '{ printf "%.0f events/s (%.2f s)", $1 / ($3 - $2), $3 - $2 }'; }

# 1. The JSON Lines file alone.
start_sim "$dir/sim-file.out"
devices "$dir/file.ini" "$sim_port"
t0="$(now)"
"$quar" -M "$build/modules" -c "$dir/file.ini" -a "$dir/file.jsonl" -l "$dir/file.log" --control "$dir/file.control" &
qpid=$!; pids+=("$qpid")
t1="$(wait_file "$dir/file.jsonl")"
kill -TERM "$qpid"; wait "$qpid" || true
file_alone="$(rate "$t0" "$t1")"

# 2. The file and the database at once.
start_sim "$dir/sim-db.out"
devices "$dir/db.ini" "$sim_port"
t0="$(now)"
"$quar" -M "$build/modules" -c "$dir/db.ini" -a "$dir/db.jsonl" -l "$dir/db.log" --control "$dir/db.control" --audit-db "$(conninfo flood)" "${connections[@]}" &
qpid=$!; pids+=("$qpid")
t1="$(wait_file "$dir/db.jsonl")"
t2="$(wait_db flood)"
kill -TERM "$qpid"; wait "$qpid" || true
file_with_db="$(rate "$t0" "$t1")"
into_db="$(rate "$t0" "$t2")"
after_file="$(echo "$t1 $t2" | awk '{ printf "%.2f s", $2 - $1 }')"

# 3. Catch-up: a file of n entries (the first n of run 2) that the database
# has none of, as after an outage that lasted the whole flood.
head -n "$n" "$dir/db.jsonl" >"$dir/outage.jsonl"
printf '[radar-away]\ninterface = Pathfinder\nDEVIP = 127.0.0.1\nHTTP_PORT = 9\n' >"$dir/away.ini"
t0="$(now)"
"$quar" -M "$build/modules" -c "$dir/away.ini" -a "$dir/outage.jsonl" -l "$dir/catchup.log" --control "$dir/catchup.control" --audit-db "$(conninfo catchup)" "${connections[@]}" &
qpid=$!; pids+=("$qpid")
t1="$(wait_db catchup)"
kill -TERM "$qpid"; wait "$qpid" || true
catch_up="$(rate "$t0" "$t1")"
rows="$(psql_ -d catchup -c "SELECT count(*) || ' rows, ' || count(DISTINCT seq) || ' distinct, ' || count(position) || ' with a position' FROM quar_event")"

# 4. The anchor: the catch-up's rows copied out as COPY text, then in again
# by psql into the same table (same partitions and indexes), emptied first.
cols="source_id, seq, time, device, type, subtype, track_id, classifiers, witnesses, snapshots, latitude, longitude"
psql_ -d catchup -c "COPY (SELECT $cols FROM quar_event ORDER BY seq) TO '$dir/rows.copy'"
half=$((n / 2))
head -n "$half" "$dir/rows.copy" >"$dir/rows-1.copy"
tail -n +"$((half + 1))" "$dir/rows.copy" >"$dir/rows-2.copy"
chmod 644 "$dir"/rows*.copy
copy_in() { psql_ -d catchup -c "\\copy quar_event ($cols) FROM '$1'"; }
psql_ -d catchup -c "TRUNCATE quar_event; CHECKPOINT"
t0="$(now)"
copy_in "$dir/rows.copy"
t1="$(now)"
anchor_one="$(rate "$t0" "$t1")"
psql_ -d catchup -c "TRUNCATE quar_event; CHECKPOINT"
t0="$(now)"
copy_in "$dir/rows-1.copy" & a=$!
copy_in "$dir/rows-2.copy" & b=$!
wait "$a" "$b"
t1="$(now)"
anchor_two="$(rate "$t0" "$t1")"

echo "flood of $n reports (5 targets), one radar, loopback, ${DB_CONNECTIONS:-default} connections, local PostgreSQL 15 (settings: ${PG_OPTIONS:-defaults}):"
echo "  JSON Lines file alone:            $file_alone"
echo "  JSON Lines file, with --audit-db: $file_with_db"
echo "  into the database (batched COPY): $into_db; the last entry $after_file after the file held it"
echo "  catch-up of $n entries after an outage: $catch_up; $rows"
echo "  anchor, psql COPY of the same rows into the same table: one stream $anchor_one; two streams $anchor_two"
