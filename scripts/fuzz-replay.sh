#!/bin/sh
# Replays a corpus through one fuzz target twice, in name order and in a
# shuffled order, each input once per pass in one process, and checks that
# every input asks the same of the channel fuzz targets' device whatever ran
# before it (WQSDV_FUZZ_TRACE, serverlib/fuzz/fakedev.h). Fails on a crash,
# an input running longer than FUZZ_TIMEOUT seconds (default 10) or an
# input whose trace differs. Usage: fuzz-replay.sh BINARY CORPUS [SEED]
set -eu
bin=${1:?usage: fuzz-replay.sh BINARY CORPUS [SEED]}
corpus=${2:?usage: fuzz-replay.sh BINARY CORPUS [SEED]}
seed=${3:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ls "$corpus" | sort > "$work/order1"
ls "$corpus" | sort | awk -v s="$seed" 'BEGIN { srand(s) } { print rand() "\t" $0 }' | sort | cut -f2 > "$work/order2"
for pass in 1 2; do
  # Runs of one input in a pass (a leak check runs it again) tell alike.
  ( cd "$corpus" && WQSDV_FUZZ_TRACE=1 xargs "$bin" -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb=2048 \
      < "$work/order$pass" > "$work/log$pass" 2>&1 ) || { tail -n 40 "$work/log$pass"; exit 1; }
  awk '/^Running: / { f = substr($0, 10) } /^fuzzdev: / { sub(/^fuzzdev: /, ""); print f "\t" $0 }' \
    "$work/log$pass" | sort -u > "$work/trace$pass"
done
n=$(wc -l < "$work/order1")
if [ "$(cut -f1 "$work/trace1" | uniq -d | wc -l)" != 0 ] || ! cmp -s "$work/trace1" "$work/trace2"; then
  echo "fuzz-replay: traces differ"; diff "$work/trace1" "$work/trace2" | head -n 20 || true; exit 1
fi
[ "$(wc -l < "$work/trace1")" = "$n" ] || { echo "fuzz-replay: $(wc -l < "$work/trace1") traces for $n inputs"; exit 1; }
echo "fuzz-replay: $n inputs, two orders, same traces"
