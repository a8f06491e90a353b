#!/bin/sh
# The soak: N managers walk the whole road at once (snmpwalk and snmpbulkwalk
# of every module of scripts/road-modules.txt, in turn), each walk checked
# against a reference walk, while a fault script resets the controller, cuts
# its WebSocket connections, restarts snmpd and wqsdv and changes the host
# description (a NIC's cable pulled, then put back), and measures how long the
# road takes to answer again after each. After each fault the traps sent
# afterwards are counted at snmptrapd: wqsdv's heartbeats (sent every 0.6 s;
# the ones sent are told by the uptime each carries), the coldStart of a
# restarted snmpd (the controller's agent) or wqsdv, and the NIC module's link
# trap after a cable change. Not part of CI's run.
# Usage: soak.sh --managers N --minutes M [--host default|large]
# Last line: soak: walks W failed F short S restarts R traps K/L rss-growth-kb G
#   W all walks; F and S the walks outside the fault windows that failed or
#   came back with fewer objects than the reference (those inside the windows
#   are reported on the line before); R daemons that ended other than by the
#   fault script (they are started again); K/L traps received/sent after the
#   faults; G growth of the resident memory of rvldv, wqsdv and zuldv, in kB.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
say() { echo "soak: $*"; }
managers=10
minutes=2
host=default
steady=${WQSDV_SOAK_STEADY:-20}  # seconds between a recovery and the next fault
while [ $# -gt 0 ]; do
  case $1 in
    --managers) managers=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --host) host=$2; shift 2 ;;
    *) echo "usage: soak.sh --managers N --minutes M [--host default|large]" >&2; exit 2 ;;
  esac
done
build=${WQSDV_MAIN_BUILD:-$top/build}
desc=$top/testbed/hosts/$host.json
[ -f "$desc" ] || { say "no host description $desc"; exit 2; }
. "$top/scripts/road-lib.sh"
road_build "" ""
road_enter wqsdv-soak "$0" --managers "$managers" --minutes "$minutes" --host "$host"
road_tmp=$root/opt/wqsdv/tmp
st=$root/.soak
mkdir -p "$st/ref"
echo 0 > "$st/gen"
now_ms() { echo $(($(date +%s%N) / 1000000)); }
secs() { awk -v ms="$1" 'BEGIN { printf "%.1f", ms / 1000 }'; }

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
road_start_wqsdv
wait_until 300 "grep -q 'done with initialize' '$root/syslog.txt'" "wqsdv's start"

subtrees=$(grep -v '^#' "$top/scripts/road-modules.txt" | awk 'NF { gsub(",", " ", $2); print $2 }')
names() { sed -n 's/^\(\.[0-9.]*\) = .*/\1/p'; }
# The reference: each subtree walked until two walks in a row agree.
take_reference() {
  i=0
  for s in $subtrees; do
    i=$((i + 1))
    prev=""
    for try in $(seq 1 100); do
      manager snmpwalk "$s" 2>/dev/null | names > "$st/ref/$i.new" || true
      if [ -s "$st/ref/$i.new" ] && [ -n "$prev" ] && cmp -s "$st/ref/$i.new" "$prev"; then break; fi
      cp "$st/ref/$i.new" "$st/ref/$i.prev"
      prev=$st/ref/$i.prev
      sleep 0.2
    done
    mv "$st/ref/$i.new" "$st/ref/$i"
    rm -f "$st/ref/$i.prev"
  done
}
wait_until 60 "manager snmpget 1.3.6.1.4.1.232.11.2.2.1.0 2>/dev/null | grep -q STRING" "the first answer through the road"
take_reference
refobjects=$(cat "$st/ref/"[0-9]* | wc -l)
say "host $(hostname) ($host), reference walk of $refobjects objects under $(echo $subtrees | wc -w) subtrees"

# One manager: walks every subtree in turn, snmpwalk and snmpbulkwalk
# alternately, and writes one line per walk: RESULT WINDOW (ok, failed,
# short; in or out of a fault window).
manager_loop() {  # INDEX
  k=$1
  turn=$k
  log=$st/m$k.log
  : > "$log"
  while [ ! -e "$st/stop" ]; do
    i=0
    for s in $subtrees; do
      i=$((i + 1))
      [ ! -e "$st/stop" ] || break
      turn=$((turn + 1))
      tool=snmpwalk
      [ $((turn % 2)) = 0 ] || tool=snmpbulkwalk
      g0=$(cat "$st/gen")
      manager "$tool" "$s" > "$st/w$k.out" 2>&1 &
      echo $! > "$st/w$k.pid"
      set +e
      wait $!
      rc=$?
      set -e
      [ ! -e "$st/stop" ] || break  # a walk cut short by the end is not counted
      g1=$(cat "$st/gen")
      window=out
      [ "$g0" = "$g1" ] && [ $((g0 % 2)) = 0 ] || window=in
      names < "$st/w$k.out" > "$st/w$k.names"
      if [ $rc != 0 ] || grep -q '^Timeout\|No Response\|Error\|No Such' "$st/w$k.out"; then
        result=failed
      elif cmp -s "$st/w$k.names" "$st/ref/$i"; then
        result=ok
      elif [ "$(wc -l < "$st/w$k.names")" -lt "$(wc -l < "$st/ref/$i")" ]; then
        result=short
      else
        result=failed
      fi
      echo "$result $window $tool $s" >> "$log"
      # a manager waits a little before trying a road that did not answer
      [ "$result" = ok ] || sleep 0.5
      if [ "$result" != ok ] && [ "$window" = out ]; then
        { echo "== manager $k $tool $s: $result"; head -n 5 "$st/w$k.out"; } >> "$st/outside-failures.txt"
      fi
    done
  done
}

# Heartbeats at snmptrapd: one line per trap, "UPTIME-TICKS".
heartbeats() { sed -n 's/.*1\.3\.6\.1\.2\.1\.1\.3\.0 = Timeticks: (\([0-9]*\)).*232\.0\.11003.*/\1/p' "$road_snmp/trapd.log"; }
coldstarts() { grep -c '6\.3\.1\.1\.5\.1|' "$road_snmp/trapd.log" || true; }
traps_k=0
traps_l=0
# After a fault: waits for 4 heartbeats after the mark (20 s at most); the
# number sent between the first and the last is told by their uptimes.
count_heartbeats() {  # MARK (heartbeat lines before the fault's recovery)
  wait_until 20 "[ \$(heartbeats | wc -l) -ge $(($1 + 4)) ]" "wqsdv's heartbeats after the fault" || true
  heartbeats | tail -n +$(($1 + 1)) | head -n 4 > "$st/hb"
  got=$(wc -l < "$st/hb")
  if [ "$got" -ge 2 ]; then
    sent=$(awk -v p="$period" 'NR == 1 { f = $1 } { l = $1 } END { printf "%d", (l - f) / p + 1.5 }' "$st/hb")
  else
    sent=$((20 * 100 / period))
  fi
  traps_k=$((traps_k + got))
  traps_l=$((traps_l + sent))
  hb_got=$got
  hb_sent=$sent
}
# The heartbeat period in ticks, from the first heartbeats of the run.
wait_until 30 "[ \$(heartbeats | wc -l) -ge 5 ]" "wqsdv's first heartbeats"
period=$(heartbeats | tail -n 5 | awk 'NR > 1 { print $1 - p } { p = $1 }' | sort -n | sed -n 2p)
say "wqsdv's heartbeat period: $period ticks"

# Resident memory samples: "PID NAME KB" per line.
sample_rss() {
  for p in $pid_rvldv $pid_zuldv $pid_wqsdv $(grep -l "^PPid:[[:space:]]*$pid_rvldv\$" /proc/[0-9]*/status 2>/dev/null | cut -d/ -f3); do
    kb=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$p/status" 2>/dev/null || true)
    [ -z "$kb" ] || echo "$p $kb" >> "$st/rss"
  done
}

# Daemons that ended other than by the fault script are counted and started again.
restarts=0
check_daemons() {
  for d in rvldv zuldv wqsdv; do
    eval "p=\$pid_$d"
    if ! kill -0 "$p" 2>/dev/null; then
      set +e
      wait "$p" 2>/dev/null
      status=$?
      set -e
      restarts=$((restarts + 1))
      say "  $d ended by itself (status $status); started again"
      case $d in
        rvldv|zuldv) kill "$pid_rvldv" "$pid_zuldv" 2>/dev/null || true; start_token_road ;;
        wqsdv) road_start_wqsdv ;;
      esac
    fi
  done
}

# The road answers again: one GET of the first and the last object of every
# subtree of the reference answers each of them (the managers' walks check
# the rest).
probe_oids() { for f in "$st/ref/"[0-9]*; do head -n 1 "$f"; tail -n 1 "$f"; done; }
recovered() {
  manager snmpget $(probe_oids) > "$st/probe" 2>&1 || return 1
  ! grep -q 'No Such\|Timeout\|Error' "$st/probe" || return 1
  [ "$(names < "$st/probe" | wc -l)" = "$(probe_oids | wc -l)" ]
}

# Faults. The description change pulls the cable of vmnic1 and the next one
# puts it back: the NIC module's link trap (18012 lost, 18011 restored) says
# that the daemon saw it; the objects walked stay the same.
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
      road_start_wqsdv ;;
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

mpids=""
for k in $(seq 1 "$managers"); do
  manager_loop "$k" 2>/dev/null &
  mpids="$mpids $!"
done
pids="$pids $mpids"
say "$managers managers walking; faults for $minutes minutes"
end=$(($(date +%s) + minutes * 60))
kinds="controller-reset websocket-cut snmpd-restart wqsdv-restart description-change"
: > "$st/recoveries"
sample_rss
faultno=0
while [ "$(date +%s)" -lt "$end" ]; do
  for kind in $kinds; do
    [ "$(date +%s)" -lt "$end" ] || break
    faultno=$((faultno + 1))
    echo $(($(cat "$st/gen") + 1)) > "$st/gen"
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
      sleep 0.2
    done
    t1=$(now_ms)
    if recovered; then
      echo "$kind $((t1 - t0))" >> "$st/recoveries"
      rec="recovered in $(secs $((t1 - t0))) s"
    else
      echo "$kind none" >> "$st/recoveries"
      rec="NOT recovered after 300 s"
    fi
    mark=$(heartbeats | wc -l)
    count_heartbeats "$mark"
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
        extra=", link trap $link_trap $link_got/1" ;;
    esac
    say "fault $faultno $kind: $rec; heartbeats $hb_got/$hb_sent$extra"
    echo $(($(cat "$st/gen") + 1)) > "$st/gen"
    check_daemons
    [ "$faultno" = 1 ] && : > "$st/rss"  # growth counts from the first recovery on
    sample_rss
    sleep "$steady"
  done
done
touch "$st/stop"
for f in "$st"/w*.pid; do kill "$(cat "$f")" 2>/dev/null || true; done
for p in $mpids; do wait "$p" || true; done
sample_rss
check_daemons
cat "$st"/m*.log > "$st/all"
walks=$(wc -l < "$st/all")
failed=$(grep -c '^failed out' "$st/all" || true)
short=$(grep -c '^short out' "$st/all" || true)
win=$(grep -c ' in ' "$st/all" || true)
winf=$(grep -c '^failed in' "$st/all" || true)
wins=$(grep -c '^short in' "$st/all" || true)
growth=$(awk '{ if (!($1 in first)) first[$1] = $2; last[$1] = $2 } END { for (p in first) g += last[p] - first[p]; print g + 0 }' "$st/rss")
say "longest recovery after each kind of fault:"
for kind in $kinds; do
  awk -v k="$kind" '$1 == k { n++; if ($2 == "none") none++; else if ($2 > m) m = $2 }
    END { if (n) printf "    %-18s %d faults, longest %.1f s%s\n", k, n, m / 1000, none ? ", " none " not recovered" : "" }' "$st/recoveries"
done
[ ! -s "$st/outside-failures.txt" ] || { say "walks outside the fault windows that failed or came back short (first ones):"; head -n 20 "$st/outside-failures.txt" | sed 's/^/    /'; }
say "inside the fault windows: walks $win failed $winf short $wins"
echo "soak: walks $walks failed $failed short $short restarts $restarts traps $traps_k/$traps_l rss-growth-kb $growth"
