#!/bin/sh
# Builds the suite and runs its main job against the emulated ESXi host and
# the emulated controller, in a temporary host root.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
build=${WQSDV_MAIN_BUILD:-$top/build}
"$top/scripts/build.sh" "$build" -DBUILD_TESTING=OFF
root=$(mktemp -d /tmp/wqsdv-host-XXXXXX)
emu=""
disks=""
cleanup() {
  [ -z "$emu" ] || { kill "$emu" 2>/dev/null || true; wait "$emu" 2>/dev/null || true; }
  [ -z "$disks" ] || { kill "$disks" 2>/dev/null || true; wait "$disks" 2>/dev/null || true; }
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
"$top/testbed/emuhost/mkroot.sh" "$root" >/dev/null
"$build/testbed/hostdesc/emuhost" --root "$root" --desc "${WQSDV_HOST_DESC:-$top/testbed/hosts/default.json}"
export WQSDV_HOST_ROOT="$root"
echo "main-job: emulated host root $root"
# The description's disks as SG_IO nodes under the root.
"$build/testbed/emudisk/emudisk" --root "$root" --desc "${WQSDV_HOST_DESC:-$top/testbed/hosts/default.json}" &
disks=$!
if [ -x "$build/testbed/emukep/emukep" ]; then
  "$build/testbed/emukep/emukep" --root "$root" --config "$top/testbed/emukep/main-job.conf" &
  emu=$!
  # Wait for the controller's first channel device to appear.
  n=0
  while [ ! -S "$root/vmfs/devices/char/vmkdriver/qvkep-d0ccb0" ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
  # Its Redfish service listens on a free loopback port: the virtual NIC's
  # address comes from the environment.
  if [ -s "$root/.emuhost/redfish-port" ]; then
    export ZEV_VNIC_SERVICE_IP=127.0.0.1 ZEV_VNIC_SERVICE_PORT="$(cat "$root/.emuhost/redfish-port")"
  fi
fi
ran=0
for prog in "$build/serverlib/kepinfo"; do
  if [ -x "$prog" ]; then echo "main-job: $(basename "$prog")"; "$prog"; ran=1; fi
done
[ "$ran" = 1 ] || echo "main-job: the emulated host is laid out at $root; no suite program is built yet"
# The management daemon on the road of the generation before the newest
# (driver channel devices) and on the newest generation's road.
"$top/scripts/wqsdv-job.sh" "$build" older
"$top/scripts/wqsdv-job.sh" "$build" newest
