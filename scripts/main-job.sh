#!/bin/sh
# Builds the suite and runs it as a user meets it, on an emulated ESXi host
# with an emulated controller of the newest generation: the controller with
# Debian's snmpd behind it, rvldv, wqsdv with every module, rvldvrev, zuldv
# and snmptrapd, and the token road (wqsdCli set -> rvldv -> token pipe ->
# zuldv). Prints, per module of scripts/road-modules.txt, its object count
# and the first rows of its tables as snmptable shows them through the road;
# the traps snmptrapd received and the health-log records, by kind; and a
# summary. The full walk goes to a file it names.
# WQSDV_HOST_DESC chooses the host description (default
# testbed/hosts/default.json; testbed/hosts/large.json is the large host),
# WQSDV_MAIN_BUILD the build directory (default build/).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
say() { echo "main-job: $*"; }
build=${WQSDV_MAIN_BUILD:-$top/build}
desc=${WQSDV_HOST_DESC:-$top/testbed/hosts/default.json}
case $desc in /*) ;; *) desc=$(pwd)/$desc ;; esac
. "$top/scripts/road-lib.sh"
road_build "; a first build takes 5 to 15 minutes" " (see $build/build.log)"
road_enter wqsdv-host "$0" "$@"
walkfile=${WQSDV_MAIN_WALK:-$build/main-job-walk.txt}
say "host \"$(hostname)\" from $desc, in network and UTS namespaces of the job's own"
say "emulated host root $root (removed at the end)"

road_start_base
say "started snmptrapd (udp 127.0.0.1:162), snmpd (AgentX master behind the controller), the emulated controller"
say "  (generation 7: Redfish at 127.0.0.1:443, WebSocket endpoint at port $road_ws_port) and swtpm (the host's TPM)"

# rvldvrev serves only older controllers: on this one it ends at once.
road_start rvldvrev "$build/proxy/rvldvrev"
road_stop "$pid_rvldvrev" 0
wait_until 30 "grep -q 'reverse mode for Vyr12' '$root/syslog.txt'" "rvldvrev's refusal"
say "rvldvrev exited with status $road_status, as it does on this controller (its log: \"reverse mode for Vyr12 kep7 servers is not supported.\")"

# The token road: rvldv finds no application token in the TPM and waits for
# the controller's credentials; zuldv waits for the session token.
road_start rvldv "$build/proxy/rvldv"
road_start zuldv "$build/healthlog/zuldv"
wait_until 60 "[ -p '$root/var/run/wqs-rvld-regular' ]" "rvldv's request pipe"
say "wqsdCli appaccount check: $(road_run "$build/tools/wqsdCli" appaccount check)"
say "wqsdCli set -u $road_user -p ****: $(road_run "$build/tools/wqsdCli" set -u "$road_user" -p "$road_password")"
wait_until 60 "grep -q 'RVLD: Token sent successfully' '$root/syslog.txt'" "rvldv's token hand-off"
wait_until 60 "grep -q 'zuld: Received token from RVLD' '$root/syslog.txt'" "zuldv's token"
say "rvldv logged in with them and sent the session token through the token pipe; zuldv took it"
wait_until 30 "[ -S '$root/opt/wqsdv/sockets/agentx/bmc' ]" "rvldv's AgentX socket"

say "starting wqsdv (its modules load the host's tables first; the large host takes a while)"
road_start_wqsdv
wait_until 300 "grep -q 'done with initialize' '$root/syslog.txt'" "wqsdv's start"
wait_until 60 "grep -q 'Connected to AgentX master' '$root/syslog.txt'" "wqsdv's AgentX session through rvldv"
wait_until 60 "manager snmpget 1.3.6.1.4.1.232.11.2.2.1.0 2>/dev/null | grep -q STRING" "the first answer through the road"
say "wqsdv answers through rvldv, the WebSocket and the controller's snmpd"

say "walking the whole road (snmpwalk of .1)"
manager snmpwalk .1 > "$walkfile" 2>&1 || true
walked=$(grep -c '^\.' "$walkfile" || true)
say "the full walk: $walked objects in $walkfile"

# Per module: its objects in the walk and the first rows of its tables, as
# snmptable shows them with a MIB module written from the walk (columns
# c1, c2, ...; the machine has no MIB files of these tables).
mibdir=$root/.snmp/mibs
grep -v '^#' "$top/scripts/road-modules.txt" | grep . > "$root/.modules"
road_table_mib "$walkfile" "$mibdir/WQSDV-JOB-TABLES.txt" $(awk '$3 != "-" { gsub(",", " ", $3); print $3 }' "$root/.modules")
objects=0
modules=0
while read -r name subtrees tables; do
  n=0
  for s in $(echo "$subtrees" | tr ',' ' '); do
    c=$(grep -c "^\.\?$s\." "$walkfile" || true)
    n=$((n + c))
  done
  modules=$((modules + 1))
  objects=$((objects + n))
  say "module $name: $n objects under $subtrees"
  [ "$tables" != - ] || continue
  for t in $(echo "$tables" | tr ',' ' '); do
    rows=$(grep -c "^\.\?$t\.1\.1\." "$walkfile" || true)
    echo "  snmptable $t ($rows rows; the first ones):"
    MIBS=WQSDV-JOB-TABLES MIBDIRS=$mibdir snmptable -v2c -c public -t 10 -r 0 -Cb -Ci "unix:$road_snmp/snmpd.sock" "$t" 2>&1 |
      awk '/^ *index /{ p = 1 } p && n++ < 5' | cut -c1-110 | sed 's/^/    /'
  done
done < "$root/.modules"

# Traps: the master's own and those of wqsdv's modules, forwarded by snmpd.
wait_until 60 "grep -q '232\\.0\\.11003' '$road_snmp/trapd.log'" "wqsdv's heartbeat trap at snmptrapd"
# Usage records: the first come once the health log's 300 s hold-off has passed.
say "waiting for zuldv's first usage records (after its one-time records, one for each package, service"
say "  and driver, minutes on the large host, and its 300 s hold-off, 3 s here)"
wait_until 900 "'$build/testbed/zulread/zulread' --root '$root' 2>/dev/null | grep -q '\"OS Logical Disk Usage\"'" "zuldv's usage records"

say "stopping wqsdv, zuldv and rvldv with SIGTERM"
road_stop "$pid_wqsdv"
say "  wqsdv exited with status $road_status (0: it stops on SIGTERM)"
road_stop "$pid_zuldv"
say "  zuldv exited with status $road_status (0: it writes the OS Shutdown record and stops)"
road_stop "$pid_rvldv"
say "  rvldv exited with status $road_status (143: it keeps no handler for SIGTERM and ends by it)"

say "traps snmptrapd received, by kind:"
sed -n 's/.*\.1\.3\.6\.1\.6\.3\.1\.1\.4\.1\.0 = OID: \([.0-9]*\).*/\1/p' "$road_snmp/trapd.log" | sort | uniq -c |
  while read -r count oid; do
    case $oid in
      .1.3.6.1.6.3.1.1.5.1) kind="coldStart (snmpd and wqsdv at their start)" ;;
      .1.3.6.1.4.1.232.0.11003) kind="heartbeat 11003 (wqsdv)" ;;
      *) kind="$oid" ;;
    esac
    echo "    $count $kind"
  done
traps=$(grep -c '1\.3\.6\.1\.6\.3\.1\.1\.4\.1\.0 = OID' "$road_snmp/trapd.log" || true)

say "health-log records, by kind:"
"$build/testbed/zulread/zulread" --root "$root" > "$root/healthlog.txt"
sed -n 's/^#[0-9]* .* code [0-9]* "\([^"]*\)".*/\1/p' "$root/healthlog.txt" | sort | uniq -c | sed 's/^ */    /'
records=$(grep -c '^#[0-9]* .* code [0-9]* "' "$root/healthlog.txt" || true)

say "summary: $modules modules with $objects objects through the road ($walked in the full walk), $traps traps at snmptrapd, $records health-log records"
say "done"
