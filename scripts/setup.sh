#!/bin/sh
# Installs whatever the build and the tests need and this machine lacks.
set -eu
pkgs="cmake ninja-build g++ clang libclang-rt-14-dev pkg-config libssl-dev openssl libsnmp-dev snmpd snmp snmptrapd
      libwebsockets-dev libcpp-httplib-dev rapidjson-dev libgtest-dev libgmock-dev libbenchmark-dev iproute2 pci.ids pciutils
      libtss2-dev swtpm tpm2-tools curl libhbalinux2"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "setup: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  # The packaged snmpd and snmptrapd services are not wanted on this machine:
  # the tests start their own on loopback ports.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  # Wait for another installer's lock instead of failing.
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends $missing
fi
