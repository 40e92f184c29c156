#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need.
# Idempotent: quiet when everything is present, `apt-get update` only when
# something is missing. Needs root (or sudo) only when it has to install.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang clang-format
  libclang-rt-14-dev
  # libraries
  libwxgtk3.2-dev libsnmp-dev libcurl4-openssl-dev libsqlite3-dev
  libcrypto++-dev libminizip-dev zlib1g-dev libcpp-httplib-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
  libgit2-dev
  # real peers and tools used by the tests and the demo
  sqlite3 openssl snmp snmpd curl zip unzip iproute2 libcap2-bin u-boot-tools
  tftp-hpa tftpd-hpa udhcpc python3 python3-aiosmtpd
  xvfb xauth x11-apps x11-utils xdotool openbox imagemagick procps chromium
  # packaging: man pages, icons, the Debian packages and their checks
  help2man librsvg2-bin dpkg-dev file fakeroot lintian desktop-file-utils man-db
  systemd adduser
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: need root to install: ${missing[*]}" >&2; exit 1; }
  SUDO="sudo"
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Package services (snmpd, tftpd-hpa) must not start on install: tests start
# their own instances on loopback addresses.
policy_created=0
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  policy_created=1
fi
cleanup() { [ $policy_created -eq 1 ] && $SUDO rm -f /usr/sbin/policy-rc.d; true; }
trap cleanup EXIT

$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "setup: done"
