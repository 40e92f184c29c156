#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need.
# Idempotent: quiet when everything is present, `apt-get update` only when
# something is missing. Needs root (or sudo) only when it has to install.
#
# `setup.sh --fleetsim-capability FILE` (run by `make run` once fleetsim is
# built): gives FILE the one capability the simulated units need to listen
# on the device ports below 1024, cap_net_bind_service, as root or with
# sudo, and says so; says what the demo lacks when that is not possible. A
# rebuilt fleetsim is a new file without it: the next `make run` gives it
# again.
set -euo pipefail
# getcap and setcap live in sbin, which a desktop user's PATH leaves out.
PATH="$PATH:/usr/sbin:/sbin"

# Root, sudo, or nothing ("" when no way to root is open): the prefix of a
# command that must run as root.
root_prefix() {
    if [ "$(id -u)" -eq 0 ]; then
        echo ""
    elif command -v sudo >/dev/null && { sudo -n true 2>/dev/null || [ -t 0 ]; }; then
        echo sudo
    else
        return 1
    fi
}

if [ "${1:-}" = "--fleetsim-capability" ]; then
    file="${2:?setup: --fleetsim-capability needs the fleetsim program}"
    if getcap "$file" 2>/dev/null | grep -q cap_net_bind_service; then
        exit 0
    fi
    if ! prefix="$(root_prefix)"; then
        echo "setup: cannot give $file the capability cap_net_bind_service (not root, no sudo):"
        echo "       the simulated units cannot listen on ports 161, 69 and 80, so make run opens"
        echo "       the console on an empty workspace. As root, once: setcap cap_net_bind_service=ep $file"
        exit 1
    fi
    echo "setup: giving $file the capability cap_net_bind_service${prefix:+ (with sudo)},"
    echo "       so that the simulated units listen on ports 161, 69 and 80 without root"
    if ! $prefix setcap cap_net_bind_service=ep "$file"; then
        echo "setup: setcap failed: make run opens the console on an empty workspace"
        exit 1
    fi
    exit 0
fi

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang clang-format
  libclang-rt-14-dev
  # libraries
  libwxgtk3.2-dev libsnmp-dev libcurl4-openssl-dev libsqlite3-dev
  libcrypto++-dev libzip-dev libminizip-dev zlib1g-dev libcpp-httplib-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
  libgit2-dev
  # real peers and tools used by the tests and the demo
  sqlite3 openssl snmp snmpd curl zip unzip iproute2 libcap2-bin u-boot-tools
  tftp-hpa tftpd-hpa udhcpc python3 python3-aiosmtpd
  xvfb xauth x11-apps x11-utils xdotool openbox imagemagick procps chromium
  # packaging: man pages, icons, the Debian packages and their checks
  help2man librsvg2-bin dpkg-dev file fakeroot lintian desktop-file-utils man-db
  systemd adduser
  appstream
  shared-mime-info
  xdg-user-dirs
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
