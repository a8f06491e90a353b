# The whole road of the newest controller under one emulated host root,
# shared by the main job and the soak: Debian's snmpd stands behind the
# emulated controller as its AgentX master; rvldv carries the AgentX traffic
# of wqsdv over the controller's WebSocket with the Redfish session token it
# gets once `wqsdCli set` has handed it the controller's credentials, and
# passes that token to zuldv through the token pipe; snmptrapd receives the
# master's traps. Sourced after $top, $build, $desc and say() are set; the
# job builds the suite (road_build), then enters its own network and UTS
# namespaces with an emulated host root of its own (road_enter: 127.0.0.1:443
# is the virtual NIC's address of the host interface record).

road_user=Administrator
road_password=emu-Passw0rd

road_init() {
  road_snmp=$root/.snmp
}

# Outside the namespaces: the machine's packages, then the suite built in
# $build without its tests; the job stops when the build fails.
road_build() {  # NOTE FAILURE-NOTE: what the build line and the failure line add
  [ -z "${WQSDV_ROAD_NS:-}" ] || return 0
  "$top/scripts/setup.sh"
  mkdir -p "$build"
  say "building in $build (output in $build/build.log$1)"
  if ! "$top/scripts/build.sh" "$build" -DBUILD_TESTING=OFF > "$build/build.log" 2>&1; then
    tail -n 30 "$build/build.log"
    say "the build failed$2"
    exit 1
  fi
}

# Runs the calling script again in its own namespaces (road_namespaces); there
# makes the emulated host root $root under /tmp, removed at the end with the
# programs in $pids stopped (job-lib.sh).
road_enter() {  # ROOT-PREFIX "$0" ARGS...
  road_root_prefix=$1
  shift
  road_namespaces "$@"
  root=$(mktemp -d "/tmp/$road_root_prefix-XXXXXX")
  pids=""
  . "$top/scripts/job-lib.sh"
  road_init
}

# The host root and everything before the suite's own programs.
road_start_base() {
  road_layout
  road_start_syslog
  road_start_trapd
  road_start_snmpd
  road_start_kep
  road_start_tpm
}

# Enters private network and UTS namespaces by running the calling script
# again inside them; inside, brings loopback up and sets the host name from
# the description. Refuses to go on without them.
road_namespaces() {  # "$0" "$@" of the caller
  if [ -z "${WQSDV_ROAD_NS:-}" ]; then
    if ! unshare -n -u true 2>/dev/null; then
      say "cannot make network and UTS namespaces (unshare -n -u needs root): the emulated controller's"
      say "virtual NIC must answer at 127.0.0.1:443 and the host name must be the description's, and"
      say "neither may be set on this machine itself, so the job stops here"
      exit 1
    fi
    WQSDV_ROAD_NS=1 exec unshare -n -u "$@"
  fi
  ip link set lo up
  road_hostname=$(road_desc_hostname "$desc")
  hostname "$road_hostname"
}

road_desc_hostname() {  # FILE: the "os" section's host name
  sed -n 's/^ *"hostname": *"\([^"]*\)".*/\1/p' "$1" | head -n 1
}

wait_until() {  # SECONDS TEST TEXT: waits for the test to hold
  n=0
  limit=$(($1 * 10))
  while ! eval "$2"; do
    n=$((n + 1))
    [ $n -le $limit ] || { say "timed out after $1 s waiting for $3"; return 1; }
    sleep 0.1
  done
}

road_layout() {
  "$top/testbed/emuhost/mkroot.sh" "$root" >/dev/null
  cp "$desc" "$root/.emuhost/host.json"
  "$build/testbed/hostdesc/emuhost" --root "$root" --desc "$root/.emuhost/host.json"
  mkdir -p "$road_snmp/state" "$road_snmp/trapstate" "$road_snmp/daemon" "$road_snmp/mibs" "$root/dev"
  # NVRAM: the heartbeat trap (JTHVM8) and the usage intervals of the health
  # log (JTHVM9 CPU and memory, JTHVMA logical disks) every 60 s, which the
  # programs' clock, 100 times faster, makes 0.6 s.
  printf 'JTHVM8=3c000000\nJTHVM9=3c000000\nJTHVMA=3c000000\n' > "$root/.emuhost/kep-nvram"
  cat > "$root/.emuhost/kep.conf" <<CONF
generation = 7
security = off
websocket = on
websocket_port = 8443
redfish_port = 443
proxy_master = $road_snmp/master.sock
account = $road_user $road_password
CONF
  cat > "$road_snmp/snmpd.conf" <<CONF
master agentx
agentXSocket $road_snmp/master.sock
agentaddress unix:$road_snmp/snmpd.sock
com2secunix local default public
group g v2c local
view all included .1
access g "" any noauth exact all all none
trap2sink udp:127.0.0.1:162 public
CONF
  echo "disableAuthorization yes" > "$road_snmp/snmptrapd.conf"
}

road_start_syslog() {
  "$build/testbed/syslogsink/syslogsink" "$root/dev/log" >> "$root/syslog.txt" &
  pids="$pids $!"
}

road_start_trapd() {
  SNMP_PERSISTENT_DIR=$road_snmp/trapstate MIBS= MIBDIRS=$road_snmp/mibs /usr/sbin/snmptrapd -f -Lf "$road_snmp/trapd.log" \
    -C -c "$road_snmp/snmptrapd.conf" -On -F "TRAP %V|%N|%w|%q|%v\n" udp:127.0.0.1:162 &
  pid_trapd=$!
  pids="$pids $pid_trapd"
  wait_until 30 "grep -qs 'NET-SNMP version' '$road_snmp/trapd.log'" "snmptrapd"
}

# snmpd with only the AgentX master and the access control of its own modules:
# every other object comes from wqsdv.
road_start_snmpd() {
  rm -f "$road_snmp/master.sock"
  SNMP_PERSISTENT_DIR=$road_snmp/state MIBS= MIBDIRS=$road_snmp/mibs /usr/sbin/snmpd -f -Lf "$road_snmp/snmpd.log" -C \
    -c "$road_snmp/snmpd.conf" -I agentx,snmpv3mibs,vacm_conf,vacm_vars &
  pid_snmpd=$!
  pids="$pids $pid_snmpd"
  wait_until 30 "[ -S '$road_snmp/master.sock' ]" "snmpd's AgentX socket"
}

road_start_kep() {
  rm -f "$root/.emuhost/wss-port"
  "$build/testbed/emukep/emukep" --root "$root" --config "$root/.emuhost/kep.conf" >> "$root/emukep.log" 2>&1 &
  pid_kep=$!
  pids="$pids $pid_kep"
  wait_until 30 "[ -s '$root/.emuhost/wss-port' ] && [ -s '$root/.emuhost/redfish-port' ]" "the emulated controller"
  road_ws_port=$(cat "$root/.emuhost/wss-port")
}

# A software TPM on the host's TPM node, for the application-token store.
road_start_tpm() {
  mkdir -p "$root/.swtpm"
  swtpm socket --tpm2 --tpmstate dir="$root/.swtpm" --server type=unixio,path="$root/dev/tpmrm0" \
    --ctrl type=unixio,path="$root/dev/tpmrm0.ctrl" --flags not-need-init,startup-clear </dev/null >/dev/null 2>&1 &
  pids="$pids $!"
  wait_until 30 "[ -S '$root/dev/tpmrm0' ]" "swtpm"
}

# Runs a suite program in the background with the emulated host's settings:
# the root, the clock 100 times faster, the WebSocket road at the
# controller's endpoint, port 8443 (zuldv's health log goes to its HTTPS
# service, port 443).
road_start() {  # NAME PROGRAM...
  name=$1
  shift
  port=$road_ws_port
  [ "$name" != zuldv ] || port=443
  env WQSDV_HOST_ROOT="$root" WQSDV_CLOCK_SCALE=100 WQSDV_VNIC_SERVICE_ADDRESS=127.0.0.1 WQSDV_VNIC_SERVICE_PORT="$port" \
    WQSDV_VNIC_HOST_ADDRESS=127.0.0.1 SNMP_PERSISTENT_DIR="$road_snmp/daemon" SNMPCONFPATH="$road_snmp/daemon" \
    "$@" >> "$root/$name.out" 2>&1 &
  eval "pid_$name=$!"
  pids="$pids $!"
}

road_run() {  # PROGRAM ARGS...: a suite tool in the foreground with the same settings
  env WQSDV_HOST_ROOT="$root" WQSDV_CLOCK_SCALE=100 WQSDV_VNIC_SERVICE_ADDRESS=127.0.0.1 \
    WQSDV_VNIC_SERVICE_PORT="$road_ws_port" WQSDV_VNIC_HOST_ADDRESS=127.0.0.1 "$@"
}

road_start_wqsdv() {
  road_start wqsdv "$build/daemon/wqsdv"
}

# A manager's tool against the controller's snmpd (numeric names, no MIB files).
manager() {  # TOOL ARGS...
  tool=$1
  shift
  MIBS= MIBDIRS=$road_snmp/mibs "$tool" -v2c -c public -On -m "" -t 10 -r 0 "unix:$road_snmp/snmpd.sock" "$@"
}

# Stops one program started above and waits for it; its status in $road_status.
road_stop() {  # PID [SIGNAL]
  kill "-${2:-TERM}" "$1" 2>/dev/null || true
  set +e
  wait "$1" 2>/dev/null
  road_status=$?
  set -e
}

# Writes a MIB module that defines the tables named, with columns c1, c2, ...
# typed as a walk shows them, so that snmptable can show tables whose MIB
# files the machine does not have.
road_table_mib() {  # WALKFILE OUT TABLE...
  walkf=$1
  out=$2
  shift 2
  awk -v tables="$*" '
    BEGIN { n = split(tables, t, " "); for (i = 1; i <= n; i++) { sub(/^\./, "", t[i]); pre[i] = t[i] ".1." } }
    /^\./ {
      split($0, kv, " = ")
      sub(/^\./, "", kv[1])
      for (i = 1; i <= n; i++) {
        if (index(kv[1], pre[i]) != 1) continue
        rest = substr(kv[1], length(pre[i]) + 1)
        col = rest; sub(/\..*/, "", col)
        if (type[i, col] != "") continue
        v = kv[2]; ty = v; sub(/:.*/, "", ty)
        if (ty == "INTEGER") s = "INTEGER"
        else if (ty == "OID") s = "OBJECT IDENTIFIER"
        else if (ty == "Counter32" || ty == "Gauge32" || ty == "Counter64" || ty == "IpAddress") s = ty
        else if (ty == "Timeticks") s = "TimeTicks"
        else s = "OCTET STRING"
        type[i, col] = s
        if (col + 0 > maxc[i]) maxc[i] = col + 0
      }
    }
    END {
      print "WQSDV-JOB-TABLES DEFINITIONS ::= BEGIN"
      for (i = 1; i <= n; i++) {
        oid = t[i]; sub(/^1\./, "", oid); gsub(/\./, " ", oid)
        printf "t%d OBJECT-TYPE SYNTAX SEQUENCE OF T%dEntry MAX-ACCESS not-accessible STATUS current ::= { iso %s }\n", i, i, oid
        printf "t%dEntry OBJECT-TYPE SYNTAX T%dEntry MAX-ACCESS not-accessible STATUS current INDEX { t%dc1 } ::= { t%d 1 }\n", i, i, i, i
        printf "T%dEntry ::= SEQUENCE {", i
        sep = ""
        for (c = 1; c <= maxc[i]; c++) if (type[i, c] != "") { printf "%s t%dc%d %s", sep, i, c, type[i, c]; sep = "," }
        print " }"
        for (c = 1; c <= maxc[i]; c++) if (type[i, c] != "")
          printf "t%dc%d OBJECT-TYPE SYNTAX %s MAX-ACCESS read-only STATUS current ::= { t%dEntry %d }\n", i, c, type[i, c], i, c
      }
      print "END"
    }' "$walkf" > "$out"
}
