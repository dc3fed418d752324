#!/usr/bin/env bash
# Builds the libFuzzer target of the NMEA codec with the fuzz preset (clang,
# ASan+UBSan) and runs it on the seed corpus for FUZZ_SECONDS (default 60).
# New inputs go to a scratch corpus under the build folder so that the
# checked-in seeds stay small; crashes, leaks and timeouts go to
# fuzz/artifacts/. fuzz/nmea.dict gives the fuzzer the sentences' tokens. Extra arguments are passed to the fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
if [ "$build" = build-fuzz ]; then
  cmake --preset fuzz >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAR_FUZZ=ON -DQUAR_SANITIZE=address,undefined \
    -DQUAR_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target fuzz_nmea -j "$(nproc 2>/dev/null || echo 2)"
mkdir -p fuzz/artifacts "$build/fuzz/corpus-nmea"
export LD_LIBRARY_PATH="$PWD/$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
exec "$build/bin/fuzz_nmea" -max_total_time="$seconds" -max_len=256 -timeout=10 \
  -artifact_prefix=fuzz/artifacts/ -print_final_stats=1 -dict=fuzz/nmea.dict "$@" \
  "$build/fuzz/corpus-nmea" fuzz/corpus/nmea
