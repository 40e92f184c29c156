#!/usr/bin/env bash
# `make run` after the set-up: configures the build when it is new, builds
# only the programs the demo starts, gives the built fleetsim the capability
# to listen on the device ports (cap_net_bind_service, through the set-up:
# root or sudo), then runs the demo (scripts/run_demo.sh).
#
# Under sudo (`sudo make run`) only the capability is given as root: the
# build, the demo and everything they write belong to the user who ran sudo,
# so nothing in that user's home (or build tree) becomes root's.
set -euo pipefail
# runuser lives in sbin.
PATH="$PATH:/usr/sbin:/sbin"
BUILD_DIR="${1:-build}"
PRESET="${2:-default}"
JOBS="${JOBS:-$(nproc)}"
read -r -a PROGRAMS <<< "${RUN_PROGRAMS:-fleetdesk fleetdesk-cli fleetsim}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SIM="$BUILD_DIR/sim/fleetsim/fleetsim"

as_user=()
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "${SUDO_USER}" != root ]; then
    user_home="$(getent passwd "$SUDO_USER" | cut -d: -f6)"
    [ -n "$user_home" ] || { echo "run: no home folder for $SUDO_USER" >&2; exit 1; }
    as_user=(runuser -u "$SUDO_USER" -- env HOME="$user_home" USER="$SUDO_USER" LOGNAME="$SUDO_USER")
    echo "run: started with sudo: building and running as $SUDO_USER (only fleetsim's capability is given as root)"
fi
# Runs a command as the user the demo belongs to.
user() { if [ ${#as_user[@]} -gt 0 ]; then "${as_user[@]}" "$@"; else "$@"; fi; }

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    user cmake --preset "$PRESET" >/dev/null
fi
echo "run: building ${PROGRAMS[*]}"
user cmake --build "$BUILD_DIR" -j "$JOBS" --target "${PROGRAMS[@]}"

# The units run as this user: fleetsim needs the one capability. Root that
# runs the demo itself needs none.
if [ "$(id -u)" -ne 0 ] || [ ${#as_user[@]} -gt 0 ]; then
    bash "$HERE/setup.sh" --fleetsim-capability "$SIM" || true
fi

user bash "$HERE/run_demo.sh" "$BUILD_DIR"
