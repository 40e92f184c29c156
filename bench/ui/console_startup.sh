#!/usr/bin/env bash
# Console start-up under Xvfb against a minimal wxWidgets program that opens
# one empty frame, measured in the same run: start to the first painted main
# window (both programs), and start to the demo fleet's states shown (the
# console on a workspace of `fleetsim --demo`, root only). Each figure is the
# median of RUNS starts; the ratios are console / minimal (target for the
# first paint: within 2x). Nothing asserts a time.
set -euo pipefail
BUILD_DIR="${1:-build}"
RUNS="${RUNS:-5}"
CONSOLE="$BUILD_DIR/fleetdesk/ui/fleetdesk"
MINIMAL="$BUILD_DIR/bench/ui/minimal_frame"
CLI="$BUILD_DIR/fleetdesk/cli/fleetdesk-cli"
SIM="$BUILD_DIR/sim/fleetsim/fleetsim"
WORK="$(mktemp -d /tmp/fleetdesk-bench-XXXXXX)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT
export FLEETDESK_TIME_SCALE=0.02

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$WORK/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 200); do [ -s "$WORK/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n 1 "$WORK/display")"

now_ms() { date +%s%3N; }

# Milliseconds from start until the automation log has a line starting with
# $1 (deadline 60 s); then the program is ended with SIGTERM.
time_to() {
    local pattern="$1"; shift
    local log="$WORK/events.log" home="$WORK/home"
    rm -rf "$home" "$log"; mkdir -p "$home"
    local start end
    start=$(now_ms)
    HOME="$home" FLEETDESK_AUTOMATION_LOG="$log" "$@" >/dev/null 2>&1 &
    local pid=$!
    while ! grep -q "^$pattern" "$log" 2>/dev/null; do
        if ! kill -0 "$pid" 2>/dev/null || (( $(now_ms) - start > 60000 )); then
            kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; echo "nan"; return
        fi
        sleep 0.005
    done
    end=$(now_ms)
    # Shutdown is not measured here, but a program that ignores SIGTERM
    # spoils the run: it is killed after 30 s and the figure is dropped.
    kill -TERM "$pid" 2>/dev/null
    local stop=$(now_ms)
    while kill -0 "$pid" 2>/dev/null; do
        if (( $(now_ms) - stop > 30000 )); then
            echo "$(basename "$1") ignored SIGTERM" >&2
            kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; echo "nan"; return
        fi
        sleep 0.005
    done
    wait "$pid" 2>/dev/null || true
    echo $((end - start))
}

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

minimal=(); console=(); fleet=()
for _ in $(seq "$RUNS"); do
    minimal+=("$(time_to painted "$MINIMAL")")
    console+=("$(time_to painted "$CONSOLE")")
done

if [ "$(id -u)" -eq 0 ]; then
    "$SIM" --demo --time-scale "$FLEETDESK_TIME_SCALE" > "$WORK/fleetsim.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 300); do grep -q "fleetsim: ready" "$WORK/fleetsim.log" && break; sleep 0.05; done
    export FLEETDESK_MASTER_PASSWORD=demo FLEETDESK_DEVICE_PASSWORD=public
    mkdir -p "$WORK/demo"
    "$CLI" workspace create --dir "$WORK/demo" --name Demo >/dev/null
    units=0
    for n in $(seq 2 12); do
        "$CLI" host add "127.0.0.$n" --workspace "$WORK/demo/workspace/Demo.fdw" >/dev/null && units=$((units + 1))
    done
    echo demo > "$WORK/password"
    for _ in $(seq "$RUNS"); do
        fleet+=("$(FLEETDESK_MASTER_PASSWORD_FILE="$WORK/password" time_to "hosts-refreshed $units " \
            "$CONSOLE" "$WORK/demo/workspace/Demo.fdw")")
    done
fi

m=$(median "${minimal[@]}"); c=$(median "${console[@]}")
printf 'minimal frame, start to first paint:        %6s ms (median of %s)\n' "$m" "$RUNS"
printf 'console, start to first painted main window: %6s ms  ratio %s (target <= 2)\n' "$c" \
    "$(awk -v a="$c" -v b="$m" 'BEGIN {printf "%.2f", a / b}')"
if [ ${#fleet[@]} -gt 0 ]; then
    f=$(median "${fleet[@]}")
    printf 'console, start to the demo fleet states:     %6s ms  ratio %s to the minimal first paint\n' \
        "$f" "$(awk -v a="$f" -v b="$m" 'BEGIN {printf "%.2f", a / b}')"
else
    echo "console, start to the demo fleet states: skipped (the simulated units need root)"
fi
