#!/bin/sh
# The management daemon's part of the main job: for one controller road it
# lays out an emulated host, starts the emulated controller, snmptrapd and
# Debian's snmpd as AgentX master (private configuration and UNIX sockets
# under the host root), runs wqsdv and shows what a manager sees.
# Usage: wqsdv-job.sh BUILD older|newest
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: wqsdv-job.sh BUILD older|newest}
road=${2:-older}
root=$(mktemp -d /tmp/wqsdv-daemon-XXXXXX)
pids=""
say() { echo "wqsdv-job[$road]: $*"; }
. "$top/scripts/job-lib.sh"

"$top/testbed/emuhost/mkroot.sh" "$root" >/dev/null
desc=$root/.emuhost/host.json
if [ "$road" = older ]; then
  # The same host with a controller of the generation before the newest.
  sed 's/1590:03ba/1590:00e4/g' "$top/testbed/hosts/default.json" > "$desc"
  printf 'generation = 6\nsecurity = off\n' > "$root/.emuhost/kep.conf"
else
  cp "$top/testbed/hosts/default.json" "$desc"
  printf 'generation = 7\nsecurity = off\nwebsocket = on\n' > "$root/.emuhost/kep.conf"
fi
"$build/testbed/hostdesc/emuhost" --root "$root" --desc "$desc"
snmp=$root/.snmp
mkdir -p "$snmp/state" "$snmp/trapstate" "$snmp/daemon" "$snmp/mibs" "$root/opt/wqsdv/sockets/agentx" "$root/dev"

"$build/testbed/syslogsink/syslogsink" "$root/dev/log" > "$root/syslog.txt" &
pids="$pids $!"
# The heartbeat interval "JTHVM8" = 60 s (little-endian), 0.6 s on the daemon's clock.
echo "JTHVM8=3c000000" > "$root/.emuhost/kep-nvram"
"$build/testbed/emukep/emukep" --root "$root" --config "$root/.emuhost/kep.conf" > "$root/emukep.log" 2>&1 &
pids="$pids $!"
wait_for "[ -S '$root/vmfs/devices/char/vmkdriver/qvkep-d0ccb0' ]" "the emulated controller"
vnic=""
if [ "$road" = newest ]; then
  wait_for "[ -s '$root/.emuhost/wss-port' ]" "the controller's WebSocket endpoint"
  vnic="WQSDV_VNIC_SERVICE_ADDRESS=127.0.0.1 WQSDV_VNIC_SERVICE_PORT=$(cat "$root/.emuhost/wss-port")"
  say "the controller's WebSocket endpoint: wss://127.0.0.1:$(cat "$root/.emuhost/wss-port")/wss/wqs"
fi

cat > "$snmp/snmpd.conf" <<CONF
master agentx
agentXSocket $root/opt/wqsdv/sockets/agentx/bmc
agentaddress unix:$snmp/snmpd.sock
com2secunix local default public
group g v2c local
view all included .1
access g "" any noauth exact all all none
trap2sink unix:$snmp/trapd.sock public
CONF
echo "disableAuthorization yes" > "$snmp/snmptrapd.conf"
SNMP_PERSISTENT_DIR=$snmp/trapstate MIBS= MIBDIRS=$snmp/mibs /usr/sbin/snmptrapd -f -Lf "$snmp/trapd.log" -C \
  -c "$snmp/snmptrapd.conf" -On "unix:$snmp/trapd.sock" &
pids="$pids $!"
wait_for "[ -S '$snmp/trapd.sock' ]" "snmptrapd"
SNMP_PERSISTENT_DIR=$snmp/state MIBS= MIBDIRS=$snmp/mibs /usr/sbin/snmpd -f -Lf "$snmp/snmpd.log" -C \
  -c "$snmp/snmpd.conf" -I -smux,hrSWRunTable,hrSWInstalledTable,hr_system &
pids="$pids $!"
wait_for "[ -S '$root/opt/wqsdv/sockets/agentx/bmc' ]" "snmpd"

manager() {  # TOOL OID
  MIBS= MIBDIRS=$snmp/mibs "$1" -v2c -c public -On -m "" -t 3 -r 0 "unix:$snmp/snmpd.sock" "$2" 2>&1 | sed 's/^/    /'
}
start_daemon() {
  env $vnic WQSDV_HOST_ROOT=$root WQSDV_CLOCK_SCALE=100 SNMP_PERSISTENT_DIR=$snmp/daemon \
    SNMPCONFPATH=$snmp/daemon "$build/daemon/wqsdv" > "$root/wqsdv.out" 2>&1 &
  daemon=$!
  pids="$pids $daemon"
}
stopped() {  # waits for the daemon and tells its exit status
  set +e
  wait "$daemon"
  status=$?
  set -e
  say "wqsdv exited with status $status"
}

say "starting wqsdv"
start_daemon
wait_for "grep -q 'done with initialize' '$root/syslog.txt'" "the daemon's start"
say "syslog of wqsdv:"
sed 's/^/    /' "$root/syslog.txt"
if [ -f "$root/opt/wqsdv/tmp/kepstatus" ]; then
  say "the controller's status cache: $(tr -d '\r' < "$root/opt/wqsdv/tmp/kepstatus")"
else
  say "no controller status cache (the newest controller is supported without asking)"
fi
say "JTHVM8 in the controller's NVRAM: $(grep JTHVM8 "$root/.emuhost/kep-nvram" 2>/dev/null || echo none)"
say "snmpwalk of the host MIB's OS group (1.3.6.1.4.1.232.11.2.2):"
manager snmpwalk 1.3.6.1.4.1.232.11.2.2
for i in 1 2 3 4 5 6; do manager snmpget 1.3.6.1.4.1.232.11.2.2.1.0 > /dev/null; done
say "entity MIB file /etc/config/ent_mib/wqs.xml:"
wait_for "[ -f '$root/etc/config/ent_mib/wqs.xml' ]" "the entity file"
sed 's/^/    /' "$root/etc/config/ent_mib/wqs.xml"
say "traps received by snmptrapd (the master's own coldStart, then the daemon's):"
grep -o 'OID: \.1\.3\.6\.1\.6\.3\.1\.1\.5\.1' "$snmp/trapd.log" | sed 's/^/    coldStart /' || true
say "snmpwalk of the whole host MIB (1.3.6.1.4.1.232.11) and of its host-resources objects:"
for o in 1.3.6.1.4.1.232.11 1.3.6.1.2.1.25.1 1.3.6.1.2.1.25.4.2 1.3.6.1.2.1.25.6.3; do manager snmpwalk $o; done
say "snmpget of single objects (the walk's values):"
for o in 2.2.1.0 2.2.3.0 2.4.1.1.2.0 2.4.1.1.3.0 2.6.1.1.2.1 2.7.2.1.4.1 2.13.1.0; do
  manager snmpget 1.3.6.1.4.1.232.11.$o
done
sleep 2  # about three heartbeat intervals on the daemon's clock
say "heartbeat traps (1.3.6.1.4.1.232.0.11003) received so far: $(grep -c 'OID: \.1\.3\.6\.1\.4\.1\.232\.0\.11003' "$snmp/trapd.log" || true)"
grep -m 1 '232\.0\.11003' "$snmp/trapd.log" | tr '\t' '\n' | sed 's/^/    /' || true
say "SIGTERM"
kill -TERM "$daemon"
stopped
tail -n 3 "$root/syslog.txt" | sed 's/^/    /'

say "restart flag /opt/wqsdv/tmp/wqsdrestart.text"
touch "$root/opt/wqsdv/tmp/wqsdrestart.text"
start_daemon
stopped
say "shutdown flag /opt/wqsdv/tmp/shutdown_wqs"
touch "$root/opt/wqsdv/tmp/shutdown_wqs"
start_daemon
wait_for "[ ! -e '$root/opt/wqsdv/tmp/shutdown_wqs' ] || grep -c 'done with initialize' '$root/syslog.txt' | grep -q 3" "the third start"
manager snmpget 1.3.6.1.4.1.232.11.2.2.1.0 > /dev/null
stopped
