#!/usr/bin/env bash
# What a row of the audit database costs: a flood of N reports
# (`pathfinder-sim --flood N`, two cameras as witnesses) through quar with
# --audit-db into a local PostgreSQL server of the script's own, then the
# same entries, decoded by SQL from the audit file, into two plain tables
# with the same columns and indexes: the earlier layout (the classifiers as
# json text and again as jsonb) and the present one (jsonb once). Prints,
# per table, the average row (pg_column_size) and the table with its
# indexes and TOAST per row (pg_total_relation_size / rows).
#
#   bench/audit_db_row_size.sh [N]     default N = 100000; QUAR_BUILD_DIR picks the build
set -euo pipefail

# shellcheck source=bench/pg_server.sh
. "$(dirname "${BASH_SOURCE[0]}")/pg_server.sh"

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUAR_BUILD_DIR:-$root/build}"
n="${1:-100000}"
sim="$build/bin/pathfinder-sim"
quar="$build/bin/quar"
for program in "$sim" "$quar" "$pgbin/initdb"; do
  [ -x "$program" ] || { echo "audit_db_row_size: $program is missing" >&2; exit 1; }
done

pg_server_start dbrow
psql_() { psql -X -q -At -h "$dir" -p "$port" -U postgres -d rows "$@"; }
psql -X -q -h "$dir" -p "$port" -U postgres -d postgres -c "CREATE DATABASE rows"
psql_ -c "CREATE EXTENSION postgis"

"$sim" --listen 127.0.0.1:0 --flood "$n" --targets 5 --duration 900 >"$dir/sim.out" &
pids+=($!)
for _ in $(seq 100); do
  sim_port="$(sed -n '1s/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$dir/sim.out")"
  [ -n "$sim_port" ] && break
  sleep 0.05
done
[ -n "${sim_port:-}" ] || { echo "audit_db_row_size: the simulator did not start" >&2; exit 1; }
printf '[radar-flood]\ninterface = Pathfinder\nDEVIP = 127.0.0.1\nHTTP_PORT = %s\nGEO_POSITION = [48.137, 11.575]\nASSOCIATED_DEVICES = ["cam-north", "cam-east"]\n' \
  "$sim_port" >"$dir/devices.ini"
"$quar" -M "$build/modules" -c "$dir/devices.ini" -a "$dir/events.jsonl" -l "$dir/quar.log" \
  --audit-db "host=$dir port=$port dbname=rows user=postgres" &
qpid=$!; pids+=("$qpid")
committed() { psql_ -c "SELECT coalesce(max(next_seq), 0) FROM quar_source" 2>/dev/null || echo 0; }
while [ "$(committed)" -lt "$n" ]; do sleep 0.2; done
kill -TERM "$qpid"; wait "$qpid" || true

# The same entries by SQL into both layouts, plain tables with the indexes
# of quar_event.
head -n "$n" "$dir/events.jsonl" >"$dir/first.jsonl"
psql_ <<SQL
CREATE TABLE raw (seq bigserial, line text);
\copy raw (line) FROM '$dir/first.jsonl' WITH (FORMAT csv, QUOTE E'\x01', DELIMITER E'\x02')
CREATE TABLE earlier (source_id integer NOT NULL, seq bigint NOT NULL, time timestamptz NOT NULL, device text NOT NULL,
  type integer, subtype integer, track_id uuid, classifiers_text json NOT NULL,
  classifiers jsonb GENERATED ALWAYS AS (classifiers_text::jsonb) STORED, witnesses jsonb NOT NULL,
  snapshots jsonb NOT NULL, latitude double precision, longitude double precision,
  position geography(Point, 4326) GENERATED ALWAYS AS (ST_SetSRID(ST_MakePoint(longitude, latitude), 4326)::geography) STORED,
  PRIMARY KEY (source_id, seq, time));
CREATE TABLE present (LIKE earlier INCLUDING ALL);
ALTER TABLE present ALTER COLUMN classifiers DROP EXPRESSION;
ALTER TABLE present DROP COLUMN classifiers_text;
SQL
for t in earlier present; do
  cols="classifiers_text"; vals="l->'classifiers'"
  [ "$t" = present ] && { cols="classifiers"; vals="(l->'classifiers')::jsonb"; }
  psql_ <<SQL
CREATE INDEX ON $t (track_id, time);
CREATE INDEX ON $t (device, time);
CREATE INDEX ON $t USING gin (witnesses jsonb_path_ops);
CREATE INDEX ON $t USING gist (position);
INSERT INTO $t (source_id, seq, time, device, type, subtype, track_id, $cols, witnesses, snapshots, latitude, longitude)
SELECT 1, seq, (l->>'time')::timestamptz, l->>'device', (l->>'type')::int, (l->>'subtype')::int,
       CASE WHEN l->>'id' ~ '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' THEN (l->>'id')::uuid END,
       $vals, coalesce((l->'witnesses')::jsonb, '[]'), coalesce((l->'snapshots')::jsonb, '[]'),
       (l->'classifiers'->'GEO-lat'->>'value')::float8, (l->'classifiers'->'GEO-lng'->>'value')::float8
FROM (SELECT seq, line::json AS l FROM raw) AS r;
VACUUM ANALYZE $t;
SQL
done
psql_ -c "VACUUM ANALYZE quar_event"

size_of() { # table (a partitioned one counts its partitions)
  psql_ -c "SELECT round(avg(pg_column_size(t.*))) || ' bytes a row, ' ||
    round((SELECT sum(pg_total_relation_size(c)) FROM (SELECT '$1'::regclass AS c UNION ALL
      SELECT inhrelid::regclass FROM pg_inherits WHERE inhparent = '$1'::regclass) AS p) / count(*)) ||
    ' bytes a row with indexes and TOAST, ' ||
    round(avg(pg_column_size(t.classifiers))) || ' bytes of classifiers (jsonb)' FROM $1 AS t"
}
echo "rows of a flood of $n reports (5 targets, 2 witness cameras), PostgreSQL 15 with PostGIS:"
echo "  earlier layout (json text + jsonb): $(size_of earlier); the json text: $(psql_ -c "SELECT round(avg(pg_column_size(classifiers_text))) FROM earlier") bytes"
echo "  present layout (jsonb once):        $(size_of present)"
echo "  quar_event as the sink wrote it:    $(size_of quar_event)"
