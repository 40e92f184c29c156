#!/usr/bin/env bash
# `fleetdesk-cli host import` of a 500-unit inventory against fleetsim, with
# production timings (SNMP time-out 1 s, web probe 10 s): 450 units that
# answer (VardaBox2 without web server, KelmaBox with one) and 50 silent
# units, whose checks end in time-outs and run in parallel with the rest.
# The silent units answer no SNMP, and their web port takes connections but
# never answers (the worst case: the check waits for the whole web probe,
# where a unit that is switched off is given up sooner).
# Prints the wall time of the import, how many hosts were added and refused,
# and the ratio against the 30 s that an import of 500 units may take. The
# peer, measured in the same run: one `host add` process per unit, timed for
# SAMPLE units (default 20, a tenth of them silent, as in the inventory) and
# scaled to the inventory's size.
# RUNS imports (default 3, each into a fresh workspace); the median counts.
# Asserts nothing. Needs root (the units listen on UDP 161 and TCP 80).
set -euo pipefail
BUILD_DIR=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
CLI="$BUILD_DIR/fleetdesk/cli/fleetdesk-cli"
SIM="$BUILD_DIR/sim/fleetsim/fleetsim"
RUNS=${RUNS:-3}
SAMPLE=${SAMPLE:-20}
LIMIT_MS=30000
NAME=cli_host_import_bench

if [ "$(id -u)" -ne 0 ]; then
    echo "$NAME: skipped (the simulated units need root)"
    exit 0
fi

WORK=$(mktemp -d /tmp/fleetdesk-import-bench-XXXXXX)
SIM_PID=""
HANG_PID=""
cleanup() {
    [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null || true
    [ -n "$HANG_PID" ] && kill "$HANG_PID" 2>/dev/null && wait "$HANG_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT
unset FLEETDESK_TIME_SCALE
export FLEETDESK_MASTER_PASSWORD=bench FLEETDESK_DEVICE_PASSWORD=pw

"$SIM" "vardabox2@127.1.1.2,count=225,password=pw,web=off" \
    "kelmabox@127.1.2.2,count=225,password=pw" \
    "vardabox2@127.1.3.2,count=50,variant=silent" >"$WORK/fleetsim.log" 2>&1 &
SIM_PID=$!
# The silent units' web ports: connections are taken by the kernel and
# never answered.
python3 - >"$WORK/hang.log" 2>&1 <<'PY' &
import socket, time
held = []
for n in range(2, 52):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.1.3.%d" % n, 80))
    s.listen(128)
    held.append(s)
print("listening", flush=True)
time.sleep(3600)
PY
HANG_PID=$!
for _ in $(seq 200); do grep -q listening "$WORK/hang.log" && break; sleep 0.05; done
if ! grep -q listening "$WORK/hang.log"; then
    echo "$NAME: the silent units' web ports could not be opened" >&2
    cat "$WORK/hang.log" >&2
    exit 1
fi
for _ in $(seq 600); do grep -q "fleetsim: ready" "$WORK/fleetsim.log" && break; sleep 0.05; done
if ! grep -q "fleetsim: ready" "$WORK/fleetsim.log"; then
    echo "$NAME: fleetsim did not start" >&2
    cat "$WORK/fleetsim.log" >&2
    exit 1
fi

# The inventory: answering and silent units mixed, as a real list is.
{
    echo "address,name,description"
    for i in $(seq 0 224); do
        echo "127.1.1.$((i + 2)),,"
        echo "127.1.2.$((i + 2)),,"
        if [ $((i % 4)) -eq 0 ] && [ $((i / 4)) -lt 50 ]; then
            echo "127.1.3.$((i / 4 + 2)),,"
        fi
    done
} >"$WORK/units.csv"
lines=$(($(wc -l <"$WORK/units.csv") - 1))

now_ms() { date +%s%3N; }
times=()
for run in $(seq "$RUNS"); do
    dir="$WORK/run$run"
    mkdir -p "$dir"
    "$CLI" workspace create --dir "$dir" --name Bench >/dev/null
    start=$(now_ms)
    set +e
    "$CLI" host import "$WORK/units.csv" --workspace "$dir/workspace/Bench.fdw" --json \
        >"$dir/out.json" 2>"$dir/err.txt"
    status=$?
    set -e
    end=$(now_ms)
    times+=($((end - start)))
    added=$(grep -o '"id":' "$dir/out.json" | wc -l)
    refused=$(grep -o '"reason":' "$dir/out.json" | wc -l)
    printf 'run %s: %6s ms, %s of %s lines added, %s refused (exit status %s)\n' "$run" \
        "$((end - start))" "$added" "$lines" "$refused" "$status"
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
printf 'host import of %s units (50 silent): %s ms (median of %s), ratio %s to the %s ms limit (target <= 1)\n' \
    "$lines" "$median" "$RUNS" "$(awk -v a="$median" -v b="$LIMIT_MS" 'BEGIN {printf "%.2f", a / b}')" \
    "$LIMIT_MS"

# The peer: the same units added one process each, for a sample.
dir="$WORK/peer"
mkdir -p "$dir"
"$CLI" workspace create --dir "$dir" --name Peer >/dev/null
start=$(now_ms)
for n in $(seq "$SAMPLE"); do
    if [ $((n % 10)) -eq 0 ]; then
        ip="127.1.3.$((n / 10 + 2))"
    elif [ $((n % 2)) -eq 0 ]; then
        ip="127.1.1.$((n + 2))"
    else
        ip="127.1.2.$((n + 2))"
    fi
    "$CLI" host add "$ip" --workspace "$dir/workspace/Peer.fdw" >/dev/null 2>&1 || true
done
end=$(now_ms)
peer=$(((end - start) * lines / SAMPLE))
printf 'one host add per unit, %s units timed: %s ms, scaled to %s units: %s ms; import / that %s\n' \
    "$SAMPLE" "$((end - start))" "$lines" "$peer" \
    "$(awk -v a="$median" -v b="$peer" 'BEGIN {printf "%.3f", a / b}')"
