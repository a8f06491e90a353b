#!/bin/sh
# Builds the benchmarks optimised (-O2) and runs them. Each benchmark measures
# this system against its peer in the same run and prints the ratios.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
build=${WQSDV_BENCH_BUILD:-$top/build-bench}
"$top/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWQSDV_BENCH=ON -DBUILD_TESTING=ON
"$build/serverlib/chif_bench" "$@"
"$build/snmpobj/snmpobj_trap_bench" "$@"
"$build/daemon/xrtHost/xrthost_walk_bench"
"$build/proxy/proxy_road_bench"
"$build/proxy/proxy_road_bench" --one-cpu
"$build/common/pcidb_bench" "$@"
"$build/daemon/xrtNic/xrtnic_walk_bench"
