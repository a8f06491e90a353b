#!/bin/sh
# The proxies' part of the main job: the whole road of the generation before
# the newest. Debian's snmpd stands behind the emulated controller as its
# AgentX master; rvldv carries its AgentX traffic to wqsdv; rvldvrev sends
# wqsdv's trap copies and the controller's own traps to snmptrapd on UDP port
# 162. It runs in a network namespace of its own (port 162 clashes with
# nothing on the machine) and prints what a manager and the trap receiver see.
# Usage: rvld-job.sh BUILD
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: rvld-job.sh BUILD}
if [ -z "${RVLD_JOB_NETNS:-}" ]; then
  exec unshare -n env RVLD_JOB_NETNS=1 "$0" "$@"
fi
ip link set lo up
root=$(mktemp -d /tmp/wqsdv-proxy-XXXXXX)
pids=""
say() { echo "rvld-job: $*"; }
. "$top/scripts/job-lib.sh"
start() {  # NAME PROGRAM...: a suite program against the emulated host
  name=$1
  shift
  WQSDV_HOST_ROOT=$root WQSDV_CLOCK_SCALE=100 SNMP_PERSISTENT_DIR=$snmp/daemon SNMPCONFPATH=$snmp/daemon \
    "$@" > "$root/$name.out" 2>&1 &
  pids="$pids $!"
  eval "pid_$name=$!"
}

"$top/testbed/emuhost/mkroot.sh" "$root" >/dev/null
sed 's/1590:03ba/1590:00e4/g' "$top/testbed/hosts/default.json" > "$root/.emuhost/host.json"
"$build/testbed/hostdesc/emuhost" --root "$root" --desc "$root/.emuhost/host.json"
snmp=$root/.snmp
mkdir -p "$snmp/state" "$snmp/trapstate" "$snmp/daemon" "$snmp/mibs" "$root/dev"
printf 'generation = 6\nsecurity = off\nproxy_master = %s\nproxy_reverse_hellos = 2\n' "$snmp/master.sock" \
  > "$root/.emuhost/kep.conf"
# Reverse mode on; wqsdv's heartbeat trap every 60 s (0.6 s at the clock's scale).
printf 'JTHVM6=01\nJTHVM8=3c000000\n' >> "$root/.emuhost/kep-nvram"
cat > "$root/etc/vmware/snmp.xml" <<XML
<config><snmpSettings><enable>true</enable>
<targets>127.0.0.1@162 public</targets>
</snmpSettings></config>
XML
fix=$root/.emuhost/fixtures/localcli
mkdir -p "$fix"
cat > "$fix/network_ip_interface_ipv4_get.out" <<OUT
Name  IPv4 Address  IPv4 Netmask  IPv4 Broadcast   Address Type  Gateway  DHCP DNS
----  ------------  ------------  ---------------  ------------  -------  --------
vmk0  127.0.0.5     255.0.0.0     127.255.255.255  STATIC        0.0.0.0  false
OUT

"$build/testbed/syslogsink/syslogsink" "$root/dev/log" > "$root/syslog.txt" &
pids="$pids $!"
echo "disableAuthorization yes" > "$snmp/snmptrapd.conf"
SNMP_PERSISTENT_DIR=$snmp/trapstate MIBS= MIBDIRS=$snmp/mibs /usr/sbin/snmptrapd -f -Lf "$snmp/trapd.log" -C \
  -c "$snmp/snmptrapd.conf" -On -F "    trap from %A: enterprise %N, generic %w, specific %q, uptime %T\n      %v\n" \
  udp:127.0.0.1:162 &
pids="$pids $!"
wait_for "grep -qs 'NET-SNMP version' '$snmp/trapd.log'" "snmptrapd"
cat > "$snmp/snmpd.conf" <<CONF
master agentx
agentXSocket $snmp/master.sock
agentaddress unix:$snmp/snmpd.sock
com2secunix local default public
group g v2c local
view all included .1
access g "" any noauth exact all all none
CONF
SNMP_PERSISTENT_DIR=$snmp/state MIBS= MIBDIRS=$snmp/mibs /usr/sbin/snmpd -f -Lf "$snmp/snmpd.log" -C \
  -c "$snmp/snmpd.conf" -I agentx,snmpv3mibs,vacm_conf,vacm_vars &
pids="$pids $!"
wait_for "[ -S '$snmp/master.sock' ]" "snmpd"
"$build/testbed/emukep/emukep" --root "$root" --config "$root/.emuhost/kep.conf" > "$root/emukep.log" 2>&1 &
emu=$!
pids="$pids $emu"
wait_for "[ -S '$root/vmfs/devices/char/vmkdriver/qvkep-d0ccb0' ]" "the emulated controller"

say "starting rvldvrev, rvldv and wqsdv"
start rvldvrev "$build/proxy/rvldvrev"
wait_for "[ -e '$root/opt/wqsdv/tmp/rvlrevrunning.text' ]" "the reverse proxy's listener"
start rvldv "$build/proxy/rvldv"
wait_for "[ -S '$root/opt/wqsdv/sockets/agentx/bmc' ]" "the forward proxy's AgentX socket"
start wqsdv "$build/daemon/wqsdv"
wait_for "grep -q 'done with initialize' '$root/syslog.txt'" "the daemon's start"
wait_for "grep -q 'Connected to AgentX master' '$root/syslog.txt'" "the forward proxy's Hello"

say "what a manager sees: snmpwalk of the host MIB's OS group through the controller's snmpd"
MIBS= MIBDIRS=$snmp/mibs snmpwalk -v2c -c public -On -m "" -t 5 -r 1 "unix:$snmp/snmpd.sock" \
  1.3.6.1.4.1.232.11.2.2 2>&1 | sed 's/^/    /'
wait_for "grep -q 'specific .11003' '$snmp/trapd.log'" "wqsdv's heartbeat trap at snmptrapd"
say "the controller sends a trap of its own"
kill -USR1 "$emu"
wait_for "grep -q 'fan 2 degraded' '$snmp/trapd.log'" "the controller's trap at snmptrapd"
say "traps as snmptrapd received them (wqsdv's heartbeat copied by rvldvrev, then the controller's own):"
grep -A1 'trap from' "$snmp/trapd.log" | grep -v '^--' | head -n 2
grep -B1 'fan 2 degraded' "$snmp/trapd.log" | head -n 2
say "proxy lines of the host's syslog:"
grep -E 'rvld|rvlrev' "$root/syslog.txt" | sed 's/^/    /' | head -n 20

say "stopping: wqsdv, then the proxies (the reverse one through its stop flags)"
kill -TERM "$pid_wqsdv"
wait "$pid_wqsdv" 2>/dev/null || true
kill -TERM "$pid_rvldv"
wait "$pid_rvldv" 2>/dev/null || true
touch "$root/opt/wqsdv/tmp/rvlrevwqsstop.text" "$root/opt/wqsdv/tmp/rvlrevbmcstop.text"
set +e
wait "$pid_rvldvrev"
say "rvldvrev exited with status $?"
set -e
wait_for "[ ! -e '$root/opt/wqsdv/tmp/rvlrevwqsstop.text' ]" "the reverse listener's end"
say "done"
