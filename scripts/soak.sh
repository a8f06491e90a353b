#!/bin/bash
# The soak: N managers walk the whole road at once (snmpwalk and snmpbulkwalk
# in turn), while a fault script resets the controller, cuts its WebSocket
# connections, restarts snmpd and wqsdv and changes the host description (a
# NIC's cable pulled, then put back), and measures how long the road takes to
# answer again after each. Not part of CI's run.
#
# The reference is a walk of every module of scripts/road-modules.txt, taken
# again until two walks in a row agree on every name and value (the objects a
# steady host changes by design are masked, below); a reference that never
# agrees stops the soak. It is cut into chunks (subtrees of the reference)
# small enough for one manager to walk between two faults; each manager walks
# chunk after chunk, and walks a chunk again until a walk of it comes back
# right. Every walk is compared whole, names and values, with its chunk.
#
# A wqsdv started while the cable is pulled has never seen that link up: the
# NIC is "other" and counts in no condition, so the walks after such a restart
# are compared with a third reference, until the cable is put back.
#
# A cable change's fault window lasts until the daemon has evaluated it (its
# link trap) and every object the cable moves answers as the reference of the
# new state: the NIC module's tables answer from caches that take the change
# at their next load, up to a cache period after the trap.
#
# Traps are counted at snmptrapd: wqsdv's heartbeats (sent every 0.6 s; the
# ones sent are those the emulated controller's proxy received from the host,
# told with their uptime in its log, and at least what the time passed holds)
# over all steady time, the coldStart of a restarted snmpd (the controller's
# agent) or wqsdv, and the NIC module's link trap after a cable change.
#
# Usage: soak.sh --managers N --minutes M [--host default|large]
# Last line:
#   soak: walks W checked C failed F short S wrong V restarts R unrecovered U traps K/L rss-growth-kb G
#   W all walks; C the objects of the walks compared whole outside the fault
#   windows; F, S and V the walks outside the fault windows that failed (an
#   error, a time-out, other names), came back with fewer objects than their
#   chunk, or with the chunk's names but another value (those inside the
#   windows are reported on the line before); R daemons that ended other than
#   by the fault script (they are started again); U faults after which the
#   road did not answer again, or the values a cable change moves did not
#   settle, within 300 s; K/L traps received/sent after the
#   faults and over the steady time; G growth of the resident memory of
#   rvldv, wqsdv and zuldv, in kB. Exit status 1 when F, S, V, R or U is not
#   0 or K is less than L.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
say() { echo "soak: $*"; }
usage() { echo "usage: soak.sh --managers N --minutes M [--host default|large]" >&2; exit 2; }
managers=10
minutes=2
host=default
steady=${WQSDV_SOAK_STEADY:-20}  # seconds between a recovery and the next fault
while [ $# -gt 0 ]; do
  case $1 in
    --managers|--minutes|--host) [ $# -ge 2 ] || usage ;;&
    --managers) managers=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --host) host=$2; shift 2 ;;
    *) usage ;;
  esac
done
for n in "$managers" "$minutes" "$steady"; do
  case $n in ''|*[!0-9]*|0) say "--managers, --minutes and WQSDV_SOAK_STEADY take a whole number above 0, not '$n'"; exit 2 ;; esac
done
build=${WQSDV_MAIN_BUILD:-$top/build}
desc=$top/testbed/hosts/$host.json
[ -f "$desc" ] || { say "no host description $desc"; exit 2; }
. "$top/scripts/road-lib.sh"
road_build "" ""
road_enter wqsdv-soak "$0" --managers "$managers" --minutes "$minutes" --host "$host"
road_tmp=$root/opt/wqsdv/tmp
st=$root/.soak
mkdir -p "$st/ref" "$st/ref-out" "$st/ref-never" "$st/chunk"
# The state the managers read while the fault script changes it: each file
# written aside and renamed, so that a read never finds it empty.
put() { echo "$2" > "$1.new" && mv -f "$1.new" "$1"; }  # FILE VALUE
put "$st/gen" 0
put "$st/cable" ""  # "" cable in, ".out" pulled, ".never" pulled and wqsdv started since
now_ms() { echo $(($(date +%s%N) / 1000000)); }
secs() { awk -v ms="$1" 'BEGIN { printf "%.1f", ms / 1000 }'; }

# The managers (and the walk each is running) are stopped before the road.
mpids=""
soak_cleanup() {
  for p in $mpids; do kill "$p" 2>/dev/null || true; done
  for p in $mpids; do wait "$p" 2>/dev/null || true; done
  cleanup
}
trap soak_cleanup EXIT

# The road, as the main job starts it.
road_start_base
start_token_road() {
  rm -f "$road_tmp/.wqsdp"
  road_start rvldv "$build/proxy/rvldv"
  road_start zuldv "$build/healthlog/zuldv"
  wait_until 60 "[ -p '$root/var/run/wqs-rvld-regular' ]" "rvldv's request pipe"
  road_run "$build/tools/wqsdCli" set -u "$road_user" -p "$road_password" > /dev/null
  wait_until 60 "[ -S '$root/opt/wqsdv/sockets/agentx/bmc' ]" "rvldv's AgentX socket"
}
start_token_road
# wqsdv (again): a daemon started with the cable pulled has never seen it up.
start_wqsdv() {
  road_start_wqsdv
  [ "$(cat "$st/cable")" != .out ] || put "$st/cable" .never
}
start_wqsdv
wait_until 300 "grep -q 'done with initialize' '$root/syslog.txt'" "wqsdv's start"

subtrees=$(grep -v '^#' "$top/scripts/road-modules.txt" | awk 'NF { gsub(",", " ", $2); print $2 }')

# The objects a steady host changes by design: their names are compared,
# their values are not. Counters and time ticks by their type; the others by
# the prefix of their column (or of the scalar), one a line: none on the
# emulated hosts today (a module whose values move by design adds its
# columns here).
moving_columns="
"
# A walk's output as records "OID = VALUE", one a line (a value's further
# lines joined with \n), the moving values masked; lines that are no object
# (errors) pass as they are.
normalize() {
  awk -v moving="$moving_columns" '
    BEGIN { n = split(moving, mv, "[ \n]+"); m = 0; for (i = 1; i <= n; i++) if (mv[i] != "") pre[++m] = "." mv[i] }
    function flush() {
      if (rec == "") return
      split(rec, kv, " = ")
      oid = kv[1]
      mask = rec ~ / = (Counter32|Counter64|Timeticks): /
      for (i = 1; i <= m && !mask; i++) mask = oid == pre[i] || index(oid, pre[i] ".") == 1
      if (mask) { ty = substr(rec, length(oid) + 4); sub(/:.*/, "", ty); rec = oid " = " ty ": *" }
      print rec
      rec = ""
    }
    /^\.[0-9.]+ = / { flush(); rec = $0; next }
    rec != "" { rec = rec "\\n" $0; next }
    { print }
    END { flush() }'
}
names() { sed -n 's/^\(\.[0-9.]*\) = .*/\1/p'; }
# The lines of an error in a walk's output.
walk_errors='^Timeout\|No Response\|^Error\|Reason: \| = No Such \| = No more variables'
walk_error() { grep -q "$walk_errors" "$1"; }

# A reference: each subtree walked until two walks in a row agree, names and
# values; DIR/all holds each subtree's OID and its objects.
take_reference() {  # DIR
  i=0
  : > "$1/all"
  for s in $subtrees; do
    i=$((i + 1))
    agreed=""
    for try in $(seq 1 10); do
      manager snmpbulkwalk "$s" > "$1/$i.raw" 2>&1 || true
      normalize < "$1/$i.raw" > "$1/$i.new"
      if [ "$try" -gt 1 ] && cmp -s "$1/$i.new" "$1/$i.prev"; then agreed=$try; break; fi
      mv "$1/$i.new" "$1/$i.prev"
      sleep 0.2
    done
    if [ -z "$agreed" ]; then
      say "the reference walk of $s never came back the same twice in a row in 10 walks; the last two differ in:"
      diff "$1/$i.prev" "$1/$i.new" | head -n 20 | sed 's/^/    /'
      exit 1
    fi
    if grep -q ' = No Such ' "$1/$i.new" && [ "$(wc -l < "$1/$i.new")" = 1 ]; then
      say "  $s: no objects on this host"
      continue
    fi
    if walk_error "$1/$i.new" || [ ! -s "$1/$i.new" ]; then
      say "the reference walk of $s does not answer:"
      head -n 5 "$1/$i.new" | sed 's/^/    /'
      exit 1
    fi
    echo "$s" >> "$1/all"
    cat "$1/$i.new" >> "$1/all"
  done
}

# One manager: walks chunk after chunk from its own starting point, snmpwalk
# and snmpbulkwalk alternately, and writes one line per walk: RESULT WINDOW
# TOOL CHUNK OBJECTS FAULT (ok, failed, short, wrong; in or out of a fault
# window; the number of the fault before the walk).
# A chunk whose walk did not come back right is walked again, up to 3 times
# in a row outside the fault windows.
manager_loop() {  # INDEX
  set +e
  k=$1
  wpid=""
  trap '[ -z "$wpid" ] || kill "$wpid" 2>/dev/null; exit 0' TERM
  log=$st/m$k.log
  : > "$log"
  c=$(((k - 1) * chunks / managers + 1))
  turn=$k
  misses=0
  while [ ! -e "$st/stop" ]; do
    read -r _ kind first end count < <(sed -n "${c}p" "$st/chunk/list")
    turn=$((turn + 1))
    tool=snmpwalk
    if [ "$kind" = R ]; then
      args=(-Ci -CE ".$end" ".$first")
    else
      [ $((turn % 2)) = 0 ] || tool=snmpbulkwalk
      args=(".$first")
    fi
    g0=$(cat "$st/gen")
    ref=$st/chunk/$c$(cat "$st/cable")
    manager "$tool" "${args[@]}" > "$st/w$k.out" 2>&1 &
    wpid=$!
    wait "$wpid"
    rc=$?
    wpid=""
    [ ! -e "$st/stop" ] || break  # a walk cut short by the end is not counted
    g1=$(cat "$st/gen")
    window=out
    [ "$g0" = "$g1" ] && [ $((g0 % 2)) = 0 ] || window=in
    normalize < "$st/w$k.out" > "$st/w$k.norm"
    if [ $rc != 0 ] || walk_error "$st/w$k.norm"; then
      result=failed
    elif cmp -s "$st/w$k.norm" "$ref"; then
      result=ok
    elif cmp -s <(names < "$st/w$k.norm") <(names < "$ref"); then
      result=wrong
    elif [ "$(wc -l < "$st/w$k.norm")" -lt "$count" ]; then
      result=short
    else
      result=failed
    fi
    echo "$result $window $tool $c $count $(((g0 + 1) / 2))" >> "$log"
    if [ "$result" != ok ] && [ "$window" = out ]; then
      { echo "== manager $k $tool ${args[*]} (chunk $c, $count objects, after fault $((g0 / 2))): $result (status $rc)"
        if [ "$result" = failed ] && walk_error "$st/w$k.norm"; then
          grep -m 3 "$walk_errors" "$st/w$k.norm"
        else
          diff "$ref" "$st/w$k.norm" | head -n 6
        fi; } >> "$st/outside-failures.$k"
      misses=$((misses + 1))
    fi
    if [ "$result" = ok ] || [ $misses -ge 3 ]; then
      c=$((c % chunks + 1))
      misses=0
    else
      sleep 0.5  # a manager waits a little before walking the chunk again
    fi
  done
}

# Heartbeats at snmptrapd: one line per trap, "UPTIME-TICKS".
heartbeats() { sed -n 's/.*1\.3\.6\.1\.2\.1\.1\.3\.0 = Timeticks: (\([0-9]*\)).*232\.0\.11003.*/\1/p' "$road_snmp/trapd.log"; }
coldstarts() { grep -c '6\.3\.1\.1\.5\.1|' "$road_snmp/trapd.log" || true; }
traps_k=0
traps_l=0
# The heartbeat period in ticks (hundredths of a second), from the first
# heartbeats of the run.
wait_until 30 "[ \$(heartbeats | wc -l) -ge 5 ]" "wqsdv's first heartbeats"
period=$(heartbeats | tail -n 5 | awk 'NR > 1 { print $1 - p } { p = $1 }' | sort -n | sed -n 2p)
period_ms=$((period * 10))
say "wqsdv's heartbeat period: $period ticks"
# The heartbeats the emulated controller's proxy received from the host, one
# line per trap, "UPTIME-TICKS".
proxy_heartbeats() { sed -n 's/^emukep: Notify from the host: uptime \([0-9]*\) trap 1\.3\.6\.1\.4\.1\.232\.0\.11003$/\1/p' "$root/emukep.log"; }
# Over a steady time: the heartbeats sent are those the proxy received after
# its mark (a heartbeat on its way at the end is waited for at snmptrapd),
# and at least two thirds of the periods in the time passed, less one at
# either end (a stream that stops); those received are the ones sent that
# snmptrapd got after its mark, matched by their uptime. A late heartbeat is
# no loss (the heartbeat alarm is set again from its last run): hb_late
# counts the gaps between two sent in a row where whole periods leave room
# for one more, the longest in hb_gap.
count_heartbeats() {  # MARK PROXY-MARK MILLISECONDS
  proxy_heartbeats | tail -n +$(($2 + 1)) > "$st/hb-sent"
  last=$(tail -n 1 "$st/hb-sent")
  [ -z "$last" ] || wait_until 5 "heartbeats | tail -n +$(($1 + 1)) | grep -qx '$last'" "the heartbeat of uptime $last at snmptrapd" || true
  heartbeats | tail -n +$(($1 + 1)) > "$st/hb"
  hb_got=$(awk 'FNR == NR { got[$1]++; next } got[$1]-- > 0 { n++ } END { print n + 0 }' "$st/hb" "$st/hb-sent")
  read -r hb_proxy hb_late hb_gap < <(awk -v p="$period" '{ g = $1 - l; if (NR > 1 && $1 > l && int((g + 2) / p) > 1) { late++; if (g > m) m = g } l = $1 }
    END { print NR + 0, late + 0, m + 0 }' "$st/hb-sent")
  by_time=$(($3 * 2 / 3 / period_ms - 1))
  hb_sent=$((hb_proxy > by_time ? hb_proxy : by_time))
  traps_k=$((traps_k + hb_got))
  traps_l=$((traps_l + hb_sent))
}
hb_text() { echo "heartbeats $hb_got/$hb_sent (late $hb_late, longest gap ${hb_gap} ticks)"; }

# Resident memory samples: "PID KB" per line (the product daemons and
# rvldv's children in rss, the emulated controller in kep-rss).
rss_sample() {  # PID FILE: appends "PID KB" while the process runs
  kb=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status" 2>/dev/null || true)
  [ -z "$kb" ] || echo "$1 $kb" >> "$2"
}
sample_rss() {
  for p in $pid_rvldv $pid_zuldv $pid_wqsdv $(grep -l "^PPid:[[:space:]]*$pid_rvldv\$" /proc/[0-9]*/status 2>/dev/null | cut -d/ -f3); do
    rss_sample "$p" "$st/rss"
  done
  rss_sample "$pid_kep" "$st/kep-rss"
}
growth() { awk '{ if (!($1 in first)) first[$1] = $2; last[$1] = $2 } END { for (p in first) g += last[p] - first[p]; print g + 0 }' "$1"; }

# Daemons that ended other than by the fault script are counted and started
# again: the product daemons, and the controller's snmpd and the emulated
# controller (without which no fault or walk means anything).
restarts=0
check_daemons() {
  for d in rvldv zuldv wqsdv snmpd kep; do
    eval "p=\$pid_$d"
    if ! kill -0 "$p" 2>/dev/null; then
      set +e
      wait "$p" 2>/dev/null
      status=$?
      set -e
      restarts=$((restarts + 1))
      say "  $d ended by itself (status $status); started again"
      case $d in
        rvldv|zuldv) road_stop "$pid_rvldv"; road_stop "$pid_zuldv"; start_token_road ;;
        wqsdv) start_wqsdv ;;
        snmpd) road_start_snmpd ;;
        kep) road_start_kep ;;
      esac
    fi
  done
}

# The road answers again: one GET of the first and the last object of every
# subtree of the reference answers each of them (the managers' walks check
# the rest); their names are taken once, into probe-oids, after the reference.
probe_oids() { awk '/^[0-9]/ { if (l != "") print l; f = 1; next } { split($0, kv, " = "); if (f) print kv[1]; f = 0; l = kv[1] } END { print l }' "$st/ref/all"; }
recovered() {
  manager snmpget $(cat "$st/probe-oids") > "$st/probe" 2>&1 || return 1
  ! walk_error "$st/probe" || return 1
  [ "$(names < "$st/probe" | wc -l)" = "$(wc -l < "$st/probe-oids")" ]
}

# Faults. The description change pulls the cable of vmnic1 and the next one
# puts it back: the NIC module's link trap (18012 lost, 18011 restored) says
# that the daemon saw it; the objects walked stay the same, some of their
# values change (the reference with the cable pulled has them).
desc_changes=0
link_traps() { grep -c "232\.0\.$1|" "$road_snmp/trapd.log" || true; }
fault() {  # KIND
  case $1 in
    controller-reset) kill -USR2 "$pid_kep" ;;
    websocket-cut) kill -HUP "$pid_kep" ;;
    snmpd-restart)
      road_stop "$pid_snmpd"
      road_start_snmpd ;;
    wqsdv-restart)
      road_stop "$pid_wqsdv"
      start_wqsdv ;;
    description-change)
      desc_changes=$((desc_changes + 1))
      if [ $((desc_changes % 2)) = 1 ]; then
        awk '/"physical"/ { p = 1 } p && /"name": "vmnic1"/ { n = 1 } n && /"link": "Up"/ { sub(/"Up"/, "\"Down\""); n = 0; p = 0 } { print }' \
          "$desc" > "$root/.emuhost/host.json"
        link_trap=18012
      else
        cp "$desc" "$root/.emuhost/host.json"
        link_trap=18011
      fi
      "$build/testbed/hostdesc/emuhost" --root "$root" --desc "$root/.emuhost/host.json" ;;
  esac
}

wait_until 60 "manager snmpget 1.3.6.1.4.1.232.11.2.2.1.0 2>/dev/null | grep -q STRING" "the first answer through the road"
take_reference "$st/ref"
probe_oids > "$st/probe-oids"
refobjects=$(grep -c '^\.' "$st/ref/all" || true)
say "host $(hostname) ($host), reference walk of $refobjects objects under $(echo $subtrees | wc -w) subtrees"
# The values that the cable of vmnic1 changes: a second reference with the
# cable pulled (the description changes of the faults pull it and put it
# back in turn; the walks are compared with the reference of the state the
# last one left).
# The link trap comes from the daemon's evaluation of the change; its tables
# answer from caches that each take the change at their next load, up to a
# cache period later. A reference is taken once vmnic1's row of each of the
# NIC module's cached tables shows the state of the trap (the logical map's
# and the adapter table's condition, ifOperStatus).
nic_row=$(sed -n 's/^\.1\.3\.6\.1\.4\.1\.232\.18\.2\.2\.1\.1\.21\.\([0-9]*\) = STRING: "vmnic1"$/\1/p' "$st/ref/all")
[ -n "$nic_row" ] || { say "vmnic1 has no row in the NIC module's logical map table"; exit 1; }
nic_tables_show() {  # LOG-AND-ADAPTER-CONDITION IF-OPER-STATUS
  [ "$(manager snmpget .1.3.6.1.4.1.232.18.2.2.1.1.10.$nic_row .1.3.6.1.4.1.232.18.2.3.1.1.12.$nic_row \
    .1.3.6.1.2.1.2.2.1.8.$nic_row 2>&1 | sed 's/^[^=]* = //' | tr '\n' ' ')" = "INTEGER: $1 INTEGER: $1 INTEGER: $2 " ]
}
cable_change() {  # a description change outside the faults
  before=$(($(link_traps 18012) + $(link_traps 18011)))
  fault description-change
  [ "$link_trap" = 18012 ] && shows="4 2" || shows="2 1"
  wait_until 300 "[ \$((\$(link_traps 18012) + \$(link_traps 18011))) -gt $before ]" "the link trap $link_trap" &&
    wait_until 300 recovered "the road after the cable change" &&
    wait_until 300 "nic_tables_show $shows" "vmnic1's row of the NIC tables after the link trap $link_trap" || exit 1
}
cable_change
take_reference "$st/ref-out"
put "$st/cable" .out
road_stop "$pid_wqsdv"
start_wqsdv
wait_until 300 recovered "the road after wqsdv's restart with the cable pulled" || exit 1
take_reference "$st/ref-never"
cable_change
put "$st/cable" ""
cable_moved=$(diff "$st/ref/all" "$st/ref-out/all" | grep -c '^>' || true)
never_moved=$(diff "$st/ref/all" "$st/ref-never/all" | grep -c '^>' || true)
say "with the cable of vmnic1 pulled, $cable_moved objects have other values ($never_moved after a wqsdv restart)"
# Those objects (moved), and their values in the reference with the cable in
# (moved.in) and pulled (moved.out): a cable change's fault window ends once
# a GET of them answers the values of the new state.
awk 'FNR == 1 { f++ } !/^\./ { next } { split($0, kv, " = ") }
  f == 1 { v[kv[1]] = $0; o[++n] = kv[1]; next } v[kv[1]] != $0 { m[kv[1]] = 1 }
  END { for (i = 1; i <= n; i++) if (o[i] in m) print o[i] }' "$st/ref/all" "$st/ref-out/all" "$st/ref-never/all" > "$st/moved"
for r in in out; do
  [ $r = in ] && all=$st/ref/all || all=$st/ref-out/all
  awk 'FNR == NR { m[$1]; next } /^\./ { split($0, kv, " = "); if (kv[1] in m) print }' "$st/moved" "$all" > "$st/moved.$r"
done
settled() {  # in|out
  [ -s "$st/moved" ] || return 0
  manager snmpget $(cat "$st/moved") 2>&1 | normalize > "$st/settle"
  cmp -s "$st/settle" "$st/moved.$1"
}
if ! cmp -s <(names < "$st/ref/all") <(names < "$st/ref-never/all"); then
  say "after a wqsdv restart with the cable of vmnic1 pulled, the road has other objects:"
  diff <(names < "$st/ref/all") <(names < "$st/ref-never/all") | head -n 10 | sed 's/^/    /'
  exit 1
fi

# The chunks: each subtree of the reference cut along its OIDs' arcs, and
# the parts that lie side by side joined again, into chunks of at most
# $chunk_max objects: a part that is a subtree of its own (P PREFIX), walked
# by snmpwalk or snmpbulkwalk, or a run of neighbours (R FIRST END), walked
# by snmpwalk from the first object up to the end (the next object of the
# reference, or the end of the subtree). A walk of a chunk fits a quarter of
# the steady time at the road's rate shared by all managers; the rate is that
# of snmpwalk (one object a request) over 5 s of the largest subtree.
largest=$(awk '/^[0-9]/ { s = $1; next } { n[s]++ } END { for (s in n) if (n[s] > m) { m = n[s]; l = s } print l }' "$st/ref/all")
t0=$(now_ms)
timeout 5 bash -c "$(declare -f manager); road_snmp='$road_snmp'; manager snmpwalk '$largest'" > "$st/rate" 2>&1 || true
rate=$(($(grep -c '^\.' "$st/rate" || true) * 1000 / ($(now_ms) - t0)))
chunk_max=$((rate * steady / 4 / managers))
[ "$chunk_max" -ge 10 ] || chunk_max=10
if ! awk -v max="$chunk_max" -v dir="$st/chunk" '
  function emit(kind, a, b, lo, hi,   j, f) {
    nc++
    f = dir "/" nc
    for (j = lo; j <= hi; j++) { print rec[j] > f; print out[at[j]] > (f ".out") }
    close(f)
    close(f ".out")
    printf "%d %s %s %s %d\n", nc, kind, a, b, hi - lo + 1 > (dir "/list")
  }
  # Objects lo..hi, one part (PREFIX) or more side by side.
  function put(p, lo, hi, parts) {
    if (parts == 1 && oid[lo] != p) emit("P", p, "-", lo, hi)
    else emit("R", oid[lo], hi < n ? oid[hi + 1] : after, lo, hi)
  }
  function cut(p, lo, hi,   d, i, j, np, a, rs, k) {
    if (hi - lo + 1 <= max) { put(p, lo, hi, 1); return }
    d = split(p, a, ".")
    rs = 0
    for (i = lo; i <= hi; i = j + 1) {
      j = i
      if (oid[i] != p) {
        split(oid[i], a, ".")
        np = p "." a[d + 1]
        while (j < hi && index(oid[j + 1], np ".") == 1) j++
      } else np = p
      if (rs && j - rs + 1 > max) { put(rp, rs, i - 1, k); rs = 0 }
      if (j - i + 1 > max) { cut(np, i, j); continue }
      if (!rs) { rs = i; rp = np; k = 0 }
      k++
    }
    if (rs) put(rp, rs, hi, k)
  }
  function flush(   a, m) {
    if (!n) return
    m = split(root, a, ".")
    a[m]++
    after = a[1]
    for (i = 2; i <= m; i++) after = after "." a[i]
    cut(root, 1, n)
    n = 0
  }
  function name(r) { sub(/ = .*/, "", r); return r }
  FNR == NR { out[FNR] = $0; nout = FNR; next }
  name($0) != name(out[FNR]) { bad = 1; exit 1 }
  /^[0-9]/ { flush(); root = $1; next }
  { n++; rec[n] = $0; at[n] = FNR; o = $1; sub(/^\./, "", o); oid[n] = o }
  END { if (bad || FNR != nout) exit 1; flush() }' "$st/ref-out/all" "$st/ref/all"; then
  say "with the cable of vmnic1 pulled, the road has other objects:"
  diff <(names < "$st/ref/all") <(names < "$st/ref-out/all") | head -n 10 | sed 's/^/    /'
  exit 1
fi
chunks=$(wc -l < "$st/chunk/list")
# Each chunk as the third reference has it (the same names).
awk -v dir="$st/chunk" '
  FNR == NR { if ($0 ~ /^\./) { split($0, kv, " = "); v[kv[1]] = $0 } next }
  { f = dir "/" $1
    while ((getline r < f) > 0) { split(r, kv, " = "); print v[kv[1]] > (f ".never") }
    close(f); close(f ".never") }' "$st/ref-never/all" "$st/chunk/list"
say "road rate $rate objects/s for one manager; $chunks chunks of at most $chunk_max objects"

for k in $(seq 1 "$managers"); do
  manager_loop "$k" 2>/dev/null &
  mpids="$mpids $!"
done
say "$managers managers walking; faults for $minutes minutes, $steady s of steady time after each"
end=$(($(date +%s) + minutes * 60))
kinds="controller-reset websocket-cut snmpd-restart wqsdv-restart description-change"
: > "$st/recoveries"
: > "$st/rss"
: > "$st/kep-rss"
unrecovered=0
faultno=0
# A steady time starts at the heartbeats' marks; steady_wait watches the
# daemons until it has lasted $steady seconds.
steady_start() {
  mark=$(heartbeats | wc -l)
  pmark=$(proxy_heartbeats | wc -l)
  t_steady=$(now_ms)
}
steady_wait() {
  until [ $(($(now_ms) - t_steady)) -ge $((steady * 1000)) ]; do
    check_daemons
    sleep 1
  done
}
# The steady time before the first fault counts as the others do.
steady_start
while [ "$(date +%s)" -lt "$end" ]; do
  for kind in $kinds; do
    [ "$(date +%s)" -lt "$end" ] || break
    # the steady time: daemons watched, heartbeats counted
    sample_rss
    steady_wait
    check_daemons
    count_heartbeats "$mark" "$pmark" $(($(now_ms) - t_steady))
    steady_hb=$(hb_text)
    faultno=$((faultno + 1))
    put "$st/gen" $(($(cat "$st/gen") + 1))
    cold0=$(coldstarts)
    lost0=$(link_traps 18012)
    restored0=$(link_traps 18011)
    t0=$(now_ms)
    fault "$kind"
    if [ "$kind" = description-change ]; then
      # Recovered once the link trap has come (sent: one).
      [ "$link_trap" = 18012 ] && before=$lost0 || before=$restored0
      link_got=0
      ! wait_until 300 "[ \$(link_traps $link_trap) -gt $before ]" "the link trap $link_trap" || link_got=1
      traps_k=$((traps_k + link_got))
      traps_l=$((traps_l + 1))
    fi
    until recovered; do
      [ $(($(now_ms) - t0)) -lt 300000 ] || break
      check_daemons  # a daemon the fault ended is no recovery to wait for
      sleep 0.2
    done
    t1=$(now_ms)
    if recovered; then
      echo "$kind $((t1 - t0))" >> "$st/recoveries"
      rec="recovered in $(secs $((t1 - t0))) s"
    else
      echo "$kind none" >> "$st/recoveries"
      rec="NOT recovered after 300 s"
      unrecovered=$((unrecovered + 1))
    fi
    extra=""
    case $kind in
      snmpd-restart|wqsdv-restart)
        # the restarted agent's coldStart (snmpd: the controller's; wqsdv: the daemon's)
        wait_until 10 "[ \$(coldstarts) -gt $cold0 ]" "the coldStart" || true
        c=$(($(coldstarts) - cold0))
        [ $c -le 1 ] || c=1
        traps_k=$((traps_k + c))
        traps_l=$((traps_l + 1))
        extra=", coldStart $c/1" ;;
      description-change)
        # The window ends once the values the cable moves have settled at
        # those of the new state: every cached table loaded since the change.
        [ "$link_trap" = 18012 ] && state=out || state=in
        until settled $state; do
          [ $(($(now_ms) - t0)) -lt 300000 ] || break
          check_daemons
          sleep 0.1
        done
        if settled $state; then
          extra=", link trap $link_trap $link_got/1, settled in $(secs $(($(now_ms) - t0))) s"
        else
          extra=", link trap $link_trap $link_got/1, values NOT settled after 300 s"
          unrecovered=$((unrecovered + 1))
          diff "$st/moved.$state" "$st/settle" | head -n 10 | sed 's/^/    /'
        fi ;;
    esac
    say "fault $faultno $kind: $rec$extra; $steady_hb in the steady time before"
    if [ "$kind" = description-change ]; then
      [ "$link_trap" = 18012 ] && put "$st/cable" .out || put "$st/cable" ""
    fi
    steady_start
    put "$st/gen" $(($(cat "$st/gen") + 1))
    check_daemons
    if [ "$faultno" = 1 ]; then : > "$st/rss"; : > "$st/kep-rss"; fi  # growth counts from the first recovery on
  done
done
# the last steady time
steady_wait
count_heartbeats "$mark" "$pmark" $(($(now_ms) - t_steady))
say "after the last fault: $(hb_text) in the steady time"
touch "$st/stop"
for p in $mpids; do kill "$p" 2>/dev/null || true; done
for p in $mpids; do wait "$p" 2>/dev/null || true; done
mpids=""
sample_rss
check_daemons
cat "$st"/m*.log > "$st/all"
walks=$(wc -l < "$st/all")
count() { awk -v r="$1" -v w="$2" '$1 == r && $2 == w { n++ } END { print n + 0 }' "$st/all"; }
failed=$(count failed out)
short=$(count short out)
wrong=$(count wrong out)
checked=$(awk '$2 == "out" && ($1 == "ok" || $1 == "wrong") { n += $5 } END { print n + 0 }' "$st/all")
covered=$(awk '$2 == "out" && ($1 == "ok" || $1 == "wrong") { c[$4] = $5 } END { for (i in c) n += c[i]; print n + 0 }' "$st/all")
win=$(awk '$2 == "in" { n++ } END { print n + 0 }' "$st/all")
say "longest recovery after each kind of fault:"
for kind in $kinds; do
  awk -v k="$kind" '$1 == k { n++; if ($2 == "none") none++; else if ($2 > m) m = $2 }
    END { if (n) printf "    %-18s %d faults, longest %.1f s%s\n", k, n, m / 1000, none ? ", " none " not recovered" : "" }' "$st/recoveries"
done
cat "$st"/outside-failures.* 2>/dev/null > "$st/outside-failures.txt" || true
[ ! -s "$st/outside-failures.txt" ] || { say "walks outside the fault windows that did not come back right (first ones):"; head -n 40 "$st/outside-failures.txt" | sed 's/^/    /'; }
say "objects of the reference walked and compared at least once: $covered of $refobjects"
awk '$2 == "out" && $1 != "ok" { n[$6]++ } END { for (f in n) printf "%s %d\n", f, n[f] }' "$st/all" | sort -n |
  awk '{ l = l sep $2 " after fault " $1; sep = ", " } END { if (l != "") print "soak: walks outside the fault windows that did not come back right: " l }'
say "emulated controller's resident memory growth: $(growth "$st/kep-rss") kB"
say "inside the fault windows: walks $win failed $(count failed in) short $(count short in) wrong $(count wrong in)"
echo "soak: walks $walks checked $checked failed $failed short $short wrong $wrong restarts $restarts unrecovered $unrecovered traps $traps_k/$traps_l rss-growth-kb $(growth "$st/rss")"
if [ "$failed" = 0 ] && [ "$short" = 0 ] && [ "$wrong" = 0 ] && [ "$restarts" = 0 ] && [ "$unrecovered" = 0 ] &&
  [ "$traps_k" -ge "$traps_l" ]; then
  exit 0
fi
exit 1
