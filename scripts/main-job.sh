#!/bin/sh
# Builds the suite and runs its main job against the emulated ESXi host and
# the emulated controller, in a temporary host root.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
build=${WQSDV_MAIN_BUILD:-$top/build}
"$top/scripts/build.sh" "$build" -DBUILD_TESTING=OFF
# The rest runs in a private network namespace where the emulated controller's
# virtual NIC answers at the address the host description gives (127.0.0.1:443).
if [ -z "${WQSDV_MAIN_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  WQSDV_MAIN_NETNS=1 exec unshare -n "$0" "$@"
fi
[ -z "${WQSDV_MAIN_NETNS:-}" ] || ip link set lo up
root=$(mktemp -d /tmp/wqsdv-host-XXXXXX)
emu=""
tpm=""
zul=""
disks=""
cleanup() {
  [ -z "$zul" ] || { kill "$zul" 2>/dev/null || true; wait "$zul" 2>/dev/null || true; }
  [ -z "$emu" ] || { kill "$emu" 2>/dev/null || true; wait "$emu" 2>/dev/null || true; }
  [ -z "$tpm" ] || { kill "$tpm" 2>/dev/null || true; wait "$tpm" 2>/dev/null || true; }
  [ -z "$disks" ] || { kill "$disks" 2>/dev/null || true; wait "$disks" 2>/dev/null || true; }
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
"$top/testbed/emuhost/mkroot.sh" "$root" >/dev/null
desc=${WQSDV_HOST_DESC:-$top/testbed/hosts/default.json}
"$build/testbed/hostdesc/emuhost" --root "$root" --desc "$desc"
export WQSDV_HOST_ROOT="$root"
echo "main-job: emulated host root $root"
# The description's disks as SG_IO nodes under the root.
"$build/testbed/emudisk/emudisk" --root "$root" --desc "${WQSDV_HOST_DESC:-$top/testbed/hosts/default.json}" &
disks=$!
if [ -x "$build/testbed/emukep/emukep" ]; then
  conf="$root/.emuhost/emukep.conf"
  cp "$top/testbed/emukep/main-job.conf" "$conf"
  # The account the main job logs in with (host channel and Redfish).
  echo "account = Administrator emu-Passw0rd" >> "$conf"
  [ -z "${WQSDV_MAIN_NETNS:-}" ] || echo "redfish_port = 443" >> "$conf"
  "$build/testbed/emukep/emukep" --root "$root" --config "$conf" &
  emu=$!
  # Wait for the controller's first channel device to appear.
  n=0
  while [ ! -S "$root/vmfs/devices/char/vmkdriver/qvkep-d0ccb0" ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
  # Outside a private namespace its Redfish service listens on a free
  # loopback port, and the virtual NIC's address comes from the environment.
  if [ -z "${WQSDV_MAIN_NETNS:-}" ] && [ -s "$root/.emuhost/redfish-port" ]; then
    export ZEV_VNIC_SERVICE_IP=127.0.0.1 ZEV_VNIC_SERVICE_PORT="$(cat "$root/.emuhost/redfish-port")"
    # The host interface record in SMBIOS points at the same port.
    sed "s/\"redfish_port\": *[0-9]*/\"redfish_port\": $ZEV_VNIC_SERVICE_PORT/" "$desc" > "$root/.emuhost/host.json"
    "$build/testbed/hostdesc/emuhost" --root "$root" --desc "$root/.emuhost/host.json"
  fi
fi
# A software TPM on the host's TPM node, for the application-token store.
if [ -n "$emu" ] && command -v swtpm >/dev/null 2>&1; then
  mkdir -p "$root/.swtpm"
  swtpm socket --tpm2 --tpmstate dir="$root/.swtpm" --server type=unixio,path="$root/dev/tpmrm0" \
    --ctrl type=unixio,path="$root/dev/tpmrm0.ctrl" --flags not-need-init,startup-clear </dev/null >/dev/null 2>&1 &
  tpm=$!
  n=0
  while [ ! -S "$root/dev/tpmrm0" ] && [ $n -lt 100 ]; do sleep 0.05; n=$((n + 1)); done
fi
# The emulated controller's account, as a credential file under the root.
cred="$root/.emuhost/kep-credentials"
(umask 077; printf 'credfmt=plain\nuser=Administrator\npassword=emu-Passw0rd\n' > "$cred")
ran=0
for prog in "$build/serverlib/kepinfo"; do
  if [ -x "$prog" ]; then
    echo "main-job: $(basename "$prog")"
    "$prog" -c "$cred"
    ran=1
    # The suite's application account over the virtual NIC, with the TPM.
    if [ -n "$tpm" ]; then echo "main-job: $(basename "$prog") --appaccount"; "$prog" --appaccount "$cred"; fi
  fi
done
[ "$ran" = 1 ] || echo "main-job: the emulated host is laid out at $root; no suite program is built yet"
# The command-line tool: is the suite's application account in the token store?
if [ -x "$build/tools/wqsdCli" ]; then echo "main-job: wqsdCli appaccount check"; "$build/tools/wqsdCli" appaccount check; fi
# An esxcli plug-in: the reverse-mode setting in the controller's NVRAM.
if [ -x "$build/tools/rvldvrevesxcli" ]; then echo "main-job: rvldvrevesxcli -C"; "$build/tools/rvldvrevesxcli" -C || true; echo; fi
# The management daemon on the road of the generation before the newest
# (driver channel devices) and on the newest generation's road.
"$top/scripts/wqsdv-job.sh" "$build" older
"$top/scripts/wqsdv-job.sh" "$build" newest
# The health-log daemon on the controller's HTTPS road (the virtual NIC), on
# a clock 100 times faster, and the health log as the test bed's reader shows it.
# The virtual NIC's service: the environment's outside a private namespace,
# the host interface record's (127.0.0.1:443) inside one.
vnic_ip=${ZEV_VNIC_SERVICE_IP:-127.0.0.1}
vnic_port=${ZEV_VNIC_SERVICE_PORT:-}
[ -n "$vnic_port" ] || [ -z "${WQSDV_MAIN_NETNS:-}" ] || vnic_port=443
if [ -x "$build/healthlog/zuldv" ] && [ -n "$emu" ] && [ -n "$vnic_port" ]; then
  echo "main-job: zuldv"
  WQSDV_CLOCK_SCALE=100 WQSDV_VNIC_SERVICE_ADDRESS="$vnic_ip" \
    WQSDV_VNIC_SERVICE_PORT="$vnic_port" "$build/healthlog/zuldv" &
  zul=$!
  # Until the forward proxy runs here, its hand-off is played by the job: a
  # Redfish session of the emulated controller, written to the token pipe.
  token=$(curl -s --cacert "$root/etc/kep-ca.pem" -D - -o /dev/null -H 'Content-Type: application/json' \
    -H 'OData-Version: 4.0' -d '{"UserName":"Administrator","Password":"emu-Passw0rd"}' \
    "https://$vnic_ip:$vnic_port/redfish/v1/SessionService/Sessions/" |
    tr -d '\r' | sed -n 's/^[Xx]-[Aa]uth-[Tt]oken: //p')
  pipe="$root/opt/wqsdv/tmp/.wqsdp"
  n=0
  while [ ! -p "$pipe" ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
  printf '%s\000' "$token" > "$pipe"
  sleep 4
  kill -TERM "$zul"
  wait "$zul" || true
  zul=""
  echo "main-job: health log"
  "$build/testbed/zulread/zulread" --root "$root"
fi
# The whole road through the controller: rvldv, wqsdv, rvldvrev and the trap receiver.
"$top/scripts/rvld-job.sh" "$build"
