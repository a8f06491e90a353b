#!/bin/sh
# Builds the fuzz targets with clang's libFuzzer and runs each for a bounded
# time (FUZZ_SECONDS, default 30), in parallel. Fails on any finding, an
# input running longer than FUZZ_TIMEOUT seconds (default 60) included.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
build=${WQSDV_FUZZ_BUILD:-$top/build-fuzz}
CC=clang CXX=clang++ "$top/scripts/build.sh" "$build" -DWQSDV_FUZZ=ON -DBUILD_TESTING=OFF
secs=${FUZZ_SECONDS:-30}
targets=$(cat "$build/fuzz-targets.txt" | tr ';' ' ')
[ -n "$targets" ] || { echo "fuzz: no targets"; exit 0; }
out="$build/fuzz-out"
rm -rf "$out"; mkdir -p "$out"
pids=""
for t in $targets; do
  bin=$(find "$build" -type f -name "$t" -perm -u+x | head -n 1)
  corpus="$out/$t-corpus"; mkdir -p "$corpus"
  [ -d "$top/fuzz-seeds/$t" ] && cp -r "$top/fuzz-seeds/$t/." "$corpus/" 2>/dev/null || true
  ( cd "$out" && "$bin" -max_total_time="$secs" -timeout="${FUZZ_TIMEOUT:-60}" -rss_limit_mb=2048 -artifact_prefix="$out/$t-" "$corpus" \
      > "$out/$t.log" 2>&1 ) &
  pids="$pids $!:$t"
done
fail=0
for pt in $pids; do
  pid=${pt%%:*}; t=${pt#*:}
  if wait "$pid"; then echo "fuzz: $t clean ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$out/$t.log" || tail -n 1 "$out/$t.log"))"
  else echo "fuzz: $t FAILED"; tail -n 40 "$out/$t.log"; fail=1; fi
done
exit $fail
