#!/usr/bin/env bash
# Disk syncs of one fleetdesk-cli backup of one host: a workspace with one
# simulated VardaBox2 (fleetsim on a loopback address), then the backup under
# `strace -c -f -e trace=fdatasync,fsync`. Prints the sync count of the whole
# run (opening, checks, the job's history record, closing) and the records
# the workspace holds afterwards, read by the sqlite3 shell.
#
# usage: history_syncs.sh [BUILD_DIR] [CLI]   (CLI: another fleetdesk-cli to
# measure, e.g. an older build; needs root for UDP 161 and strace)
set -euo pipefail
BUILD_DIR="${1:-build}"
CLI="${2:-$BUILD_DIR/fleetdesk/cli/fleetdesk-cli}"
SIM="$BUILD_DIR/sim/fleetsim/fleetsim"
if [ "$(id -u)" -ne 0 ] || ! command -v strace >/dev/null; then
    echo "(needs root for the simulated unit's UDP 161 and strace: skipped)"
    exit 0
fi
DIR="$(mktemp -d /tmp/fleetdesk-syncs-XXXXXX)"
sim_pid=""
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$DIR"
}
trap cleanup EXIT
export FLEETDESK_MASTER_PASSWORD="syncs"
export FLEETDESK_DEVICE_PASSWORD="pw"
export FLEETDESK_TIME_SCALE="0.02"
ADDRESS="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"
echo "vardabox2@$ADDRESS,password=pw" > "$DIR/fleet.txt"
"$SIM" --fleet "$DIR/fleet.txt" --time-scale "$FLEETDESK_TIME_SCALE" > "$DIR/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 200); do
    if grep -q "fleetsim: ready" "$DIR/sim.log" 2>/dev/null; then break; fi
    if ! kill -0 "$sim_pid" 2>/dev/null; then cat "$DIR/sim.log"; exit 1; fi
    sleep 0.1
done
WS="$DIR/workspace/Syncs.fdw"
"$CLI" workspace create --dir "$DIR" --name Syncs >/dev/null
"$CLI" host add "$ADDRESS" --workspace "$WS" >/dev/null
mkdir -p "$DIR/backups"
strace -c -f -e trace=fdatasync,fsync -o "$DIR/strace.txt" \
    "$CLI" backup --host 1 --dir "$DIR/backups" --workspace "$WS" >/dev/null
syncs="$(awk '$NF == "fdatasync" || $NF == "fsync" { n += $4 } END { print n + 0 }' "$DIR/strace.txt")"
records="$(sqlite3 "$WS" 'SELECT COUNT(*) FROM host_log;')"
journal="$(sqlite3 "$WS" 'PRAGMA journal_mode;')"
echo "one-host backup through fleetdesk-cli: ${syncs:-0} fdatasync/fsync calls in all"
echo "  history records afterwards: $records (journal mode $journal)"
grep -E "fdatasync|fsync" "$DIR/strace.txt" | sed 's/^/  /'
