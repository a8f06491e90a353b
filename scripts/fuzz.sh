#!/bin/sh
# Builds the fuzz targets with clang's libFuzzer and runs each for a bounded
# time (FUZZ_SECONDS, default 30), at most FUZZ_JOBS at a time (default half
# the CPUs), so that every target gets its own CPU for its whole time. Fails
# on any finding, an input running longer than FUZZ_TIMEOUT seconds (default
# 60) included.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
build=${WQSDV_FUZZ_BUILD:-$top/build-fuzz}
CC=clang CXX=clang++ "$top/scripts/build.sh" "$build" -DWQSDV_FUZZ=ON -DBUILD_TESTING=OFF
targets=$(cat "$build/fuzz-targets.txt" | tr ';' ' ')
[ -n "$targets" ] || { echo "fuzz: no targets"; exit 0; }
jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 ))}
[ "$jobs" -ge 1 ] || jobs=1
out="$build/fuzz-out"
rm -rf "$out"; mkdir -p "$out"
export top build out
export FUZZ_SECS="${FUZZ_SECONDS:-30}" FUZZ_LIMIT="${FUZZ_TIMEOUT:-60}"
# One target: its seeds copied into a fresh corpus, its exit status in
# $out/TARGET.rc.
printf '%s\n' $targets | xargs -P "$jobs" -I '{}' sh -c '
  t=$1
  bin=$(find "$build" -type f -name "$t" -perm -u+x | head -n 1)
  corpus="$out/$t-corpus"; mkdir -p "$corpus"
  [ -d "$top/fuzz-seeds/$t" ] && cp -r "$top/fuzz-seeds/$t/." "$corpus/" 2>/dev/null || true
  rc=0
  ( cd "$out" && "$bin" -max_total_time="$FUZZ_SECS" -timeout="$FUZZ_LIMIT" -rss_limit_mb=2048 \
      -artifact_prefix="$out/$t-" "$corpus" > "$out/$t.log" 2>&1 ) || rc=$?
  echo "$rc" > "$out/$t.rc"
' sh '{}' || true
fail=0
for t in $targets; do
  if [ "$(cat "$out/$t.rc" 2>/dev/null || echo missing)" = 0 ]; then
    echo "fuzz: $t clean ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$out/$t.log" || tail -n 1 "$out/$t.log"))"
  else echo "fuzz: $t FAILED"; tail -n 40 "$out/$t.log" 2>/dev/null || true; fail=1; fi
done
exit $fail
