#!/bin/sh
# Builds the benchmarks optimised (-O2) and runs them. Each benchmark measures
# this system against its peer in the same run, the two interleaved, and
# prints its figures as "ratio NAME VALUE"; the run ends with all of them.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
build=${WQSDV_BENCH_BUILD:-$top/build-bench}
"$top/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWQSDV_BENCH=ON -DBUILD_TESTING=ON
figures=$(mktemp)
trap 'printf "\nfigures:\n"; grep "^ratio [A-Za-z0-9_]* " "$figures" || true; rm -f "$figures" "$figures.rc"' EXIT
# Runs one benchmark, its output kept for the closing figures.
run() {
  { "$@"; echo $? > "$figures.rc"; } | tee -a "$figures"
  [ "$(cat "$figures.rc")" = 0 ]
}
run "$build/serverlib/chif_bench" "$@"
run "$build/snmpobj/snmpobj_trap_bench" "$@"
run "$build/proxy/proxy_road_bench"
run "$build/proxy/proxy_road_bench" --one-cpu --idle-seconds 0
run "$build/common/pcidb_bench" "$@"
run "$build/daemon/xrtNic/xrtnic_walk_bench"
run "$build/daemon/xrtSe/xrtse_pcifunc_bench"
