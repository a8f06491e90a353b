#!/bin/sh
# Measures zuldv while it idles in its 15 s loop on the real clock: resident
# memory and CPU time over SECONDS (default 60) after its one-time records,
# against the emulated host and controller (the HTTPS road of the default
# host description). Prints "rss_kb=N pss_kb=N private_kb=N cpu_percent=X"
# (rss counts every shared library page whole; pss counts a page shared by n
# processes as 1/n; private: the pages no other process shares).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${WQSDV_MAIN_BUILD:-$top/build}
secs=${SECONDS_IDLE:-60}
"$top/scripts/build.sh" "$build" -DBUILD_TESTING=OFF >/dev/null
root=$(mktemp -d /tmp/wqsdv-idle-XXXXXX)
emu="" zul=""
cleanup() {
  [ -z "$zul" ] || { kill "$zul" 2>/dev/null || true; wait "$zul" 2>/dev/null || true; }
  [ -z "$emu" ] || { kill "$emu" 2>/dev/null || true; wait "$emu" 2>/dev/null || true; }
  rm -rf "$root"
}
trap cleanup EXIT
"$top/testbed/emuhost/mkroot.sh" "$root" >/dev/null
"$build/testbed/hostdesc/emuhost" --root "$root" --desc "$top/testbed/hosts/default.json"
export WQSDV_HOST_ROOT="$root"
"$build/testbed/emukep/emukep" --root "$root" --config "$top/testbed/emukep/main-job.conf" 2>/dev/null &
emu=$!
n=0
while [ ! -s "$root/.emuhost/redfish-port" ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
port=$(cat "$root/.emuhost/redfish-port")
WQSDV_VNIC_SERVICE_ADDRESS=127.0.0.1 WQSDV_VNIC_SERVICE_PORT="$port" "$build/healthlog/zuldv" &
zul=$!
token=$(curl -s --cacert "$root/etc/kep-ca.pem" -D - -o /dev/null -H 'Content-Type: application/json' \
  -H 'OData-Version: 4.0' -d '{"UserName":"Administrator","Password":"emu-Passw0rd"}' \
  "https://127.0.0.1:$port/redfish/v1/SessionService/Sessions/" | tr -d '\r' | sed -n 's/^[Xx]-[Aa]uth-[Tt]oken: //p')
pipe="$root/opt/wqsdv/tmp/.wqsdp"
n=0
while [ ! -p "$pipe" ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
printf '%s\000' "$token" > "$pipe"
# The one-time records are written when the driver records are in.
n=0
until "$build/testbed/zulread/zulread" --root "$root" 2>/dev/null | grep -q '"Driver"'; do
  sleep 0.5; n=$((n + 1)); [ $n -lt 120 ] || { echo "zuldv-idle: no one-time records" >&2; exit 1; }
done
sleep 2
ticks() { awk '{print $14 + $15}' "/proc/$zul/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks)
sleep "$secs"
t1=$(ticks)
[ -z "${WQSDV_SMAPS_OUT:-}" ] || cp "/proc/$zul/smaps" "$WQSDV_SMAPS_OUT"
rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$zul/status")
priv=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$zul/smaps_rollup")
pss=$(awk '/^Pss:/ {print $2}' "/proc/$zul/smaps_rollup")
echo "rss_kb=$rss pss_kb=$pss private_kb=$priv cpu_percent=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$secs" 'BEGIN {printf "%.3f", (b - a) * 100 / hz / s}')"
