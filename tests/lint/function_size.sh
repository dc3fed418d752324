#!/usr/bin/env bash
# Every host function within the limits of host/.clang-tidy (100 lines,
# cognitive complexity 50), checked with the build's compile commands less
# the one flag clang does not take (-mtls-dialect=gnu2); the compiler's own
# warnings are not this check's business.
#   tests/lint/function_size.sh BUILD-DIR SOURCE-DIR
set -euo pipefail
build="$1" src="$2"
tidy="$(command -v run-clang-tidy || command -v run-clang-tidy-14)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
sed 's/ -mtls-dialect=gnu2//g' "$build/compile_commands.json" >"$tmp/compile_commands.json"
if "$tidy" -quiet -j 2 -extra-arg=-Wno-error -p "$tmp" "$src/host/" >"$tmp/out" 2>&1; then
  exit 0
fi
sed 's/\x1b\[[0-9;]*m//g' "$tmp/out" | grep -E '^/.*: (error|warning): ' | sort -u
exit 1
