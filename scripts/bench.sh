#!/usr/bin/env bash
# Runs every benchmark program of the default build, then the end-to-end
# flood benchmark. BENCH_FILTER narrows the Google Benchmark cases.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
filter=${BENCH_FILTER:-.}
status=0
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_filter="$filter" || status=1
done
if [ -x bench/flood.sh ]; then
  echo "== flood"
  bench/flood.sh || status=1
fi
if [ -x bench/alarm_latency.sh ]; then
  echo "== report-to-alarm latency"
  bench/alarm_latency.sh || status=1
fi
if [ -x bench/stalled_rss.sh ]; then
  echo "== stalled audit destination"
  bench/stalled_rss.sh || status=1
fi
exit $status
