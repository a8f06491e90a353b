#!/bin/sh
# Lays out an emulated ESXi host root: the system's fixed directories, the
# host's commands as recorders with fixtures, and harmless text utilities
# linked from this machine so that shell pipelines work inside the root.
# Usage: mkroot.sh ROOT
set -eu
root=${1:?usage: mkroot.sh ROOT}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$root"
root=$(cd "$root" && pwd)
case "$root" in /|"") echo "mkroot.sh: refusing root '$root'" >&2; exit 2;; esac

for d in bin sbin usr/bin usr/sbin dev etc/vmware etc/init.d etc/config/ent_mib tmp var/run var/log \
         var/db/esximg opt/wqsdv/tmp opt/wqsdv/data opt/wqsdv/sockets/agentx opt/wqsdv/vital \
         vmfs/devices/char/vmkdriver vmfs/devices/char/mem vmfs/devices/disks usr/share/hwdata \
         .emuhost/fixtures; do
  mkdir -p "$root/$d"
done
chmod 1777 "$root/tmp"
# The suite's token file exists (empty) before the first save, as an install leaves it.
chmod 0700 "$root/opt/wqsdv/vital"
[ -e "$root/opt/wqsdv/vital/AppToken.dat" ] || { : > "$root/opt/wqsdv/vital/AppToken.dat"; chmod 0600 "$root/opt/wqsdv/vital/AppToken.dat"; }

# The host's own commands: every one records its call and prints its fixture.
for c in bin/esxcli sbin/localcli bin/vsish bin/esxtop bin/vmware bin/uname bin/df bin/ps bin/stat \
         sbin/reboot bin/reboot sbin/poweroff bin/poweroff sbin/shutdown bin/shutdown \
         bin/halt sbin/halt bin/services.sh sbin/services.sh etc/init.d/snmpd etc/init.d/wqsdv; do
  ln -sf "$here/emucmd.sh" "$root/$c"
done

# Text utilities for pipelines (read-only tools; nothing that changes the machine).
for u in sh dd cat grep egrep sed awk head tail cut tr sort uniq wc sleep true false echo printf test expr basename dirname; do
  src=$(command -v "$u" 2>/dev/null || true)
  case "$src" in /*) [ -e "$root/bin/$u" ] || ln -s "$src" "$root/bin/$u";; esac
done
: > "$root/.emuhost/commands.log"
echo "$root"
