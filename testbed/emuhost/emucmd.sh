#!/bin/sh
# An emulated host command. It appends "NAME ARGS" to ROOT/.emuhost/commands.log
# and answers from ROOT/.emuhost/fixtures/NAME/KEY, where KEY is the argument
# list with blanks and slashes turned into "_" ("_" alone for no arguments):
#   KEY.out  standard output     KEY.err  standard error     KEY.rc  exit status
#   KEY.hang after its output the command runs until it is killed
# A missing fixture prints nothing and exits 0 ("reboot" and the like only record).
name=$(basename "$0")
self=$0
case "$self" in /*) ;; *) self=$(pwd)/$self;; esac
root=$(cd "$(dirname "$self")/.." && pwd)
[ -d "$root/.emuhost" ] || root=$(cd "$(dirname "$self")/../.." && pwd)
log="$root/.emuhost/commands.log"
printf '%s\n' "$name $*" >> "$log"
key=$(printf '%s' "$*" | tr ' /' '__')
[ -n "$key" ] || key=_
dir="$root/.emuhost/fixtures/$name"
[ -f "$dir/$key.out" ] && cat "$dir/$key.out"
[ -f "$dir/$key.err" ] && cat "$dir/$key.err" >&2
[ -f "$dir/$key.hang" ] && exec sleep 2147483647
if [ -f "$dir/$key.rc" ]; then exit "$(cat "$dir/$key.rc")"; fi
exit 0
