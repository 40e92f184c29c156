#!/usr/bin/env bash
# The demo of `make run` (scripts/run.sh builds the programs first): the
# console over the simulated demo fleet. Starts `fleetsim --demo` (127.0.0.2
# and up), creates the demo workspace holding that fleet with fleetdesk-cli,
# and starts `fleetdesk` on it.
#
# With a display ($DISPLAY set) the console opens there and asks for the
# master password ("demo"). Without one it runs under Xvfb, gets past the
# password prompt through FLEETDESK_MASTER_PASSWORD_FILE, waits until the
# hosts show their states (FLEETDESK_AUTOMATION_LOG), saves a screenshot of
# the main window and says where.
#
# The units listen on UDP 161/69 and TCP 80, so the fleet needs root or a
# fleetsim with the capability cap_net_bind_service (which scripts/run.sh
# gives it through the set-up); without either the console opens on the
# empty workspace.
set -euo pipefail
BUILD_DIR="${1:-build}"
# getcap and setcap live in sbin, which a desktop user's PATH leaves out.
PATH="$PATH:/usr/sbin:/sbin"
CLI="$BUILD_DIR/fleetdesk/cli/fleetdesk-cli"
SIM="$BUILD_DIR/sim/fleetsim/fleetsim"
CONSOLE="$BUILD_DIR/fleetdesk/ui/fleetdesk"
DEMO_DIR="$(mktemp -d /tmp/fleetdesk-demo-XXXXXX)"
WS="$DEMO_DIR/workspace/Demo.fdw"
MASTER_PASSWORD="${FLEETDESK_DEMO_PASSWORD:-demo}"
export FLEETDESK_DEVICE_PASSWORD="public"
# Every fixed wait (the 7 s status pass among them) runs 50 times faster than
# on a real site, so the fleet's states show within a second.
export FLEETDESK_TIME_SCALE="${FLEETDESK_TIME_SCALE:-0.02}"

pids=()
cleanup() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[$i]}" 2>/dev/null || true
        wait "${pids[$i]}" 2>/dev/null || true
    done
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

# Waits up to $2 seconds for a line matching $1 in file $3; fails if process
# $4 ends first.
wait_for_line() {
    local pattern="$1" seconds="$2" file="$3" pid="$4"
    local deadline=$((SECONDS + seconds))
    while ((SECONDS < deadline)); do
        if grep -q -- "$pattern" "$file" 2>/dev/null; then return 0; fi
        if ! kill -0 "$pid" 2>/dev/null; then return 1; fi
        sleep 0.1
    done
    return 1
}

step "Creating the demo workspace in $DEMO_DIR (master password: $MASTER_PASSWORD)"
FLEETDESK_MASTER_PASSWORD="$MASTER_PASSWORD" "$CLI" workspace create --dir "$DEMO_DIR" --name Demo

units=0
may_bind=0
if [ "$(id -u)" -eq 0 ]; then
    may_bind=1
elif getcap "$SIM" 2>/dev/null | grep -q cap_net_bind_service; then
    may_bind=1
fi
if [ "$may_bind" -eq 1 ]; then
    step "Starting the simulated fleet: fleetsim --demo"
    "$SIM" --demo --time-scale "$FLEETDESK_TIME_SCALE" > "$DEMO_DIR/fleetsim.log" 2>&1 &
    sim_pid=$!
    pids+=("$sim_pid")
    if wait_for_line "fleetsim: ready" 15 "$DEMO_DIR/fleetsim.log" "$sim_pid"; then
        step "Adding the units (identified over SNMP)"
        # 127.0.0.13, the last demo unit, answers nothing: it is left out.
        for n in $(seq 2 12); do
            if FLEETDESK_MASTER_PASSWORD="$MASTER_PASSWORD" "$CLI" host add "127.0.0.$n" --workspace "$WS" >/dev/null; then
                units=$((units + 1))
            fi
        done
        echo "$units units added"
    else
        cat "$DEMO_DIR/fleetsim.log"
        echo "(the simulated fleet did not start: the console opens on the empty workspace)"
    fi
else
    echo "(the simulated units need ports 161, 69 and 80: neither root nor a fleetsim with"
    echo " cap_net_bind_service; the console opens on the empty workspace. As root, once:"
    echo "   setcap cap_net_bind_service=ep $SIM"
    echo " and the next make run shows the demo fleet)"
fi

if [ -n "${DISPLAY:-}" ]; then
    step "Starting the console on $DISPLAY: enter the master password \"$MASTER_PASSWORD\""
    "$CONSOLE" "$WS"
    exit 0
fi

step "No display: running the console under Xvfb"
printf '%s\n' "$MASTER_PASSWORD" > "$DEMO_DIR/master-password"
chmod 600 "$DEMO_DIR/master-password"
: > "$DEMO_DIR/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$DEMO_DIR/display" 2> "$DEMO_DIR/xvfb.log" &
xvfb_pid=$!
pids+=("$xvfb_pid")
deadline=$((SECONDS + 10))
while [ ! -s "$DEMO_DIR/display" ] && ((SECONDS < deadline)); do sleep 0.05; done
[ -s "$DEMO_DIR/display" ] || { echo "Xvfb did not start"; cat "$DEMO_DIR/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n 1 "$DEMO_DIR/display")"

# A home of its own: the console's single-instance lock and settings stay
# out of the user's.
mkdir -p "$DEMO_DIR/home"
HOME="$DEMO_DIR/home" FLEETDESK_MASTER_PASSWORD_FILE="$DEMO_DIR/master-password" \
    FLEETDESK_AUTOMATION_LOG="$DEMO_DIR/console-events.log" \
    "$CONSOLE" "$WS" > "$DEMO_DIR/console.log" 2>&1 &
console_pid=$!
pids+=("$console_pid")

if [ "$units" -gt 0 ]; then
    what="hosts-refreshed $units "
else
    what="hosts-listed 0 "
fi
if ! wait_for_line "^$what" 60 "$DEMO_DIR/console-events.log" "$console_pid"; then
    echo "The console did not show the hosts in time; its log:"
    cat "$DEMO_DIR/console.log" "$DEMO_DIR/console-events.log" 2>/dev/null || true
    exit 1
fi
grep "^$what" "$DEMO_DIR/console-events.log" | tail -n 1

shot="$DEMO_DIR/fleetdesk-main-window.png"
window=""
if command -v xdotool >/dev/null; then
    window="$(xdotool search --onlyvisible --name 'fleetDesk' 2>/dev/null | head -n 1 || true)"
fi
import -window "${window:-root}" "$shot"
echo
echo "Screenshot of the main window: $shot"

kill -TERM "$console_pid"
wait "$console_pid" && echo "The console closed cleanly." || echo "The console ended with status $?."
echo "The workspace stays in $DEMO_DIR (master password: $MASTER_PASSWORD)"
