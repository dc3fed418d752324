#!/usr/bin/env bash
# The audit database sink at a site's steady pace: R radars x T targets at
# 1 Hz (one simulator serving R clients) through quar into the JSON Lines
# file and a PostgreSQL server of the script's own (--audit-db), for S
# seconds. Each second it samples the database's lag: how long ago the last
# committed entry was made (its time against the clock). At the end: the
# entries sent, written and committed, and the lag's median, p99 and maximum.
#
#   bench/audit_db_sustained.sh [SECONDS] [RxT] [CONNECTIONS]
#                      default 120, 1000x100 and quar's --audit-db-connections default
#   PG_OPTIONS="-c max_wal_size=8GB ..." adds server settings
# Disk: about 1.6 kB per entry (the file and the table with its indexes).
set -euo pipefail

# shellcheck source=bench/pg_server.sh
. "$(dirname "${BASH_SOURCE[0]}")/pg_server.sh"

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUAR_BUILD_DIR:-$root/build}"
seconds="${1:-120}"
shape="${2:-1000x100}"
radars="${shape%x*}"
targets="${shape#*x}"
connections=()
[ -n "${3:-}" ] && connections=(--audit-db-connections "$3")
sim="$build/bin/pathfinder-sim"
quar="$build/bin/quar"
for program in "$sim" "$quar" "$pgbin/initdb"; do
  [ -x "$program" ] || { echo "audit_db_sustained: $program is missing" >&2; exit 1; }
done
ulimit -n 65536 2>/dev/null || true

pg_server_start dbsustained "${PG_OPTIONS:-}"
psql_() { psql -X -q -At -h "$dir" -p "$port" -U postgres "$@"; }
psql_ -d postgres -c "CREATE DATABASE site"
psql_ -d site -c "CREATE EXTENSION postgis"

"$sim" --listen 127.0.0.1:0 --targets "$targets" --interval 1000 --duration "$((seconds + 5))" >"$dir/sim.out" &
sim_pid=$!
pids+=("$sim_pid")
for _ in $(seq 100); do
  sim_port="$(sed -n '1s/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$dir/sim.out")"
  [ -n "$sim_port" ] && break
  sleep 0.05
done
[ -n "$sim_port" ] || { echo "audit_db_sustained: the simulator did not start" >&2; exit 1; }
: >"$dir/site.ini"
for i in $(seq "$radars"); do
  printf '[radar-%d]\ninterface = Pathfinder\nDEVIP = 127.0.0.1\nHTTP_PORT = %d\nGEO_POSITION = [48.137, 11.575]\nASSOCIATED_DEVICES = ["cam-north", "cam-east"]\n' \
    "$i" "$sim_port" >>"$dir/site.ini"
done

"$quar" -M "$build/modules" -c "$dir/site.ini" -a "$dir/site.jsonl" -l "$dir/site.log" --control "$dir/site.control" \
  --audit-db "host=$dir port=$port dbname=site user=postgres" "${connections[@]}" &
qpid=$!
pids+=("$qpid")

# The lag: the clock against the time of the entry before the source's
# next_seq (found by the primary key); before the first commit, the time
# since the first entry was written.
lag() {
  psql_ -d site -c "SELECT extract(epoch FROM clock_timestamp() - e.time) FROM quar_source s
    JOIN quar_event e ON e.source_id = s.source_id AND e.seq = s.next_seq - 1 WHERE s.log = 'events'" 2>/dev/null || true
}
: >"$dir/lag.txt"
start="$(date +%s)"
while kill -0 "$sim_pid" 2>/dev/null; do
  l="$(lag)"
  [ -n "$l" ] && echo "$(($(date +%s) - start)) $l" >>"$dir/lag.txt"
  sleep 1
done
wait "$sim_pid" || true
# Drained: the database holds every line of the file.
for _ in $(seq 600); do
  written="$(wc -l <"$dir/site.jsonl")"
  committed="$(psql_ -d site -c "SELECT next_seq FROM quar_source WHERE log = 'events'" 2>/dev/null || echo 0)"
  [ "${committed:-0}" -ge "$written" ] && break
  sleep 0.5
done
kill -TERM "$qpid"
wait "$qpid" || true
sent="$(awk '/^client .* closed/ { for (i = 1; i < NF; ++i) { if ($i == "rattm") r += $(i + 1); if ($i == "lost") l += $(i + 1) } }
  END { print r - l }' "$dir/sim.out")"
rows="$(psql_ -d site -c "SELECT count(*) || ' rows, ' || count(DISTINCT seq) || ' distinct' FROM quar_event" || echo "rows not counted")"
# The first 10 s are the radars connecting; the lag counts after them.
stats="$(awk '$1 >= 10 { print $2 }' "$dir/lag.txt" | sort -g |
  awk '{ v[NR] = $1 } END { if (NR == 0) { print "no samples"; exit }
    m = int((NR + 1) / 2); p = int(NR * 0.99 + 0.5); if (p < 1) p = 1
    printf "median %.2f s, p99 %.2f s, max %.2f s over %d samples", v[m], v[p], v[NR], NR }')"
if [ -n "${LAG_OUT:-}" ]; then cp "$dir/lag.txt" "$LAG_OUT"; fi
echo "$radars radars x $targets targets at 1 Hz for $seconds s, ${3:-default} connections (local PostgreSQL 15, settings: ${PG_OPTIONS:-defaults}):"
echo "  sent $sent, written $written, committed $committed; $rows"
echo "  rate $(echo "$written $seconds" | awk '{ printf "%.0f", $1 / $2 }') events/s; database lag (after the first 10 s): $stats"
