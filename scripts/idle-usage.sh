#!/bin/sh
# Resident memory and CPU use of one process over a period in which it is
# left alone. Usage: idle-usage.sh PID [SECONDS]  (default 60)
# Prints: rss_kb=N cpu_seconds=S cpu_percent=P seconds=T
set -eu
pid=${1:?usage: idle-usage.sh PID [SECONDS]}
secs=${2:-60}
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks)
sleep "$secs"
t1=$(ticks)
rss=$(awk '/^VmRSS:/{print $2}' "/proc/$pid/status")
awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$secs" -v rss="$rss" \
  'BEGIN { c = (b - a) / hz; printf "rss_kb=%d cpu_seconds=%.2f cpu_percent=%.3f seconds=%d\n", rss, c, 100 * c / s, s }'
