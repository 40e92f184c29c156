#!/usr/bin/env bash
# `make demo-cli`: a whole round of fleetdesk-cli over the simulated demo
# fleet. It starts `fleetsim --demo` on 127.0.0.2 and up, creates a
# workspace in a temporary folder, adds the units, backs them all up,
# restores one, upgrades one unit of each kind with firmware files that
# `fleetsim write-firmware` writes, and shows the hosts and the history the
# operations left.
#
# The units listen on UDP 161/69 and TCP 80, so the fleet needs root; without
# it only the workspace part runs.
set -euo pipefail
BUILD_DIR="${1:-build}"
CLI="$BUILD_DIR/fleetdesk/cli/fleetdesk-cli"
SIM="$BUILD_DIR/sim/fleetsim/fleetsim"
DEMO_DIR="$(mktemp -d /tmp/fleetdesk-demo-XXXXXX)"
WS="$DEMO_DIR/workspace/Demo.fdw"
export FLEETDESK_MASTER_PASSWORD="${FLEETDESK_MASTER_PASSWORD:-demo}"
export FLEETDESK_DEVICE_PASSWORD="public"
# Every fixed wait of the device procedures (and of the simulated units) runs
# 50 times faster than on a real site, so the round takes seconds.
export FLEETDESK_TIME_SCALE="${FLEETDESK_TIME_SCALE:-0.02}"

sim_pid=""
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

step "Creating the demo workspace in $DEMO_DIR (master password: $FLEETDESK_MASTER_PASSWORD)"
"$CLI" workspace create --dir "$DEMO_DIR" --name Demo

if [ "$(id -u)" -ne 0 ]; then
    echo "(not root: the simulated units need ports 161, 69 and 80; showing the empty workspace)"
    "$CLI" workspace info "$WS"
    exit 0
fi

step "Starting the simulated fleet: fleetsim --demo (event log: $DEMO_DIR/events.jsonl)"
"$SIM" --demo --time-scale "$FLEETDESK_TIME_SCALE" --event-log "$DEMO_DIR/events.jsonl" \
    > "$DEMO_DIR/fleetsim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
    if grep -q "fleetsim: ready" "$DEMO_DIR/fleetsim.log" 2>/dev/null; then break; fi
    if ! kill -0 "$sim_pid" 2>/dev/null; then cat "$DEMO_DIR/fleetsim.log"; exit 1; fi
    sleep 0.1
done
cat "$DEMO_DIR/fleetsim.log"

step "Adding the units (identified over SNMP, passwords stored encrypted)"
# 127.0.0.13, the last demo unit, answers nothing: it is left out.
for n in $(seq 2 12); do
    "$CLI" host add "127.0.0.$n" --workspace "$WS" || true
done
"$CLI" host list --workspace "$WS"

step "Backing up every unit at once"
mkdir -p "$DEMO_DIR/backups"
"$CLI" backup --all --dir "$DEMO_DIR/backups" --workspace "$WS" || true
ls "$DEMO_DIR/backups"

step "Restoring the first VardaBox2 from its backup"
first="$(ls "$DEMO_DIR"/backups/127.0.0.2_*.cnf | head -n 1)"
"$CLI" restore "$first" --host 1 --workspace "$WS" || true

step "Upgrading one unit of each kind with firmware written by fleetsim write-firmware"
mkdir -p "$DEMO_DIR/firmware"
# The host id of an address, from the plain host list (ID<TAB>ADDRESS...).
host_id() { "$CLI" host list --workspace "$WS" | awk -F '\t' -v a="$1" '$2 == a { print $1 }'; }
# The firmware version a unit reports ("" or "n/a" while it does not answer).
firmware_of() { { "$CLI" identify "$1" 2>/dev/null || true; } | sed -n 's/^Firmware version: *//p'; }
for unit in vardabox2:127.0.0.3 vardabox8:127.0.0.5 tiribox:127.0.0.7 kelmabox:127.0.0.10; do
    kind="${unit%%:*}"
    address="${unit#*:}"
    file="$DEMO_DIR/firmware/$kind.fw"
    "$SIM" write-firmware "$kind" "$file"
    "$CLI" firmware check "$file" --kind "$kind" || true
    id="$(host_id "$address")"
    [ -n "$id" ] || continue
    before="$(firmware_of "$address")"
    if "$CLI" upgrade "$file" --host "$id" --workspace "$WS"; then
        # The unit restarts into its next version: wait until it reports it.
        for _ in $(seq 1 100); do
            after="$(firmware_of "$address")"
            if [ -n "$after" ] && [ "$after" != "n/a" ] && [ "$after" != "$before" ]; then break; fi
            sleep 0.1
        done
        echo "$address: firmware $before -> ${after:-(no answer)}"
    fi
done
"$CLI" host list --workspace "$WS"

step "The history"
"$CLI" history "$WS"

echo
echo "The workspace stays in $DEMO_DIR; try: $CLI --help"
