#!/usr/bin/env bash
# Several units recovering at once from one `tolvane --recovery`: UNITS units
# (default 4), each in a network namespace of its own on one bridge of the
# tool's namespace (one adapter, so one recovery server serves them all),
# download the 4.5 MB boot image (initrd-pxa.img) with tftp-hpa's client at
# the same moment. Each unit's time is compared with the time of one unit
# downloading alone, in the same round; tftpd-hpa (a process per client) is
# measured the same way as the peer. Prints per-round figures, the ratio
# slowest-of-the-units / alone with its spread over the rounds, and asserts
# nothing. Needs root (namespaces).
set -euo pipefail
BUILD_DIR=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
TOLVANE="$BUILD_DIR/tolvane/tolvane"
IMAGE="$BUILD_DIR/tolvane/boot-images/initrd-pxa.img"
ROUNDS=${ROUNDS:-5}
UNITS=${UNITS:-4}
NAME=tolvane_tftp_concurrent_bench

if [ "$(id -u)" -ne 0 ]; then
  echo "$NAME: skipped (network namespaces need root)"
  exit 0
fi
for p in tftp in.tftpd ss; do
  command -v "$p" >/dev/null || { echo "$NAME: skipped ($p missing)"; exit 0; }
done

TOOL=tvc$$-tool
WORK=$(mktemp -d)
SERVER_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  for i in $(seq 1 "$UNITS"); do ip netns del "tvc$$-u$i" 2>/dev/null || true; done
  ip netns del "$TOOL" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

ip netns add "$TOOL"
ip -n "$TOOL" link add br0 type bridge
ip -n "$TOOL" addr add 192.168.0.1/24 dev br0
ip -n "$TOOL" link set br0 up
for i in $(seq 1 "$UNITS"); do
  ns="tvc$$-u$i"
  ip netns add "$ns"
  ip -n "$TOOL" link add "u$i" type veth peer name e0 netns "$ns"
  ip -n "$TOOL" link set "u$i" master br0
  ip -n "$TOOL" link set "u$i" up
  ip -n "$ns" addr add "192.168.0.$((50 + i))/24" dev e0
  ip -n "$ns" link set e0 up
  ip -n "$ns" link set lo up
done

wait_port() {
  for _ in $(seq 1 500); do
    ip netns exec "$TOOL" ss -Hlun | grep -q "192.168.0.1:69 " && return 0
    sleep 0.01
  done
  echo "$NAME: server did not listen" >&2
  exit 1
}

# One download by unit $1; its elapsed seconds go to $2. The clock runs
# inside the unit's namespace around the client alone, so the set-up of
# `ip netns exec` (a mount namespace each) is not counted. The copy is
# checked.
fetch() {
  local unit=$1 out=$2
  ip netns exec "tvc$$-u$unit" sh -c '
    start=$(date +%s.%N)
    tftp -m binary 192.168.0.1 -c get initrd-pxa.img "$1"
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" "BEGIN { printf \"%.6f\\n\", b - a }"' \
    sh "$WORK/got$unit" > "$out"
  cmp -s "$WORK/got$unit" "$IMAGE" || { echo "$NAME: corrupt download (unit $unit)" >&2; exit 1; }
  rm -f "$WORK/got$unit"
}

# ROUNDS rounds against the running server, each: unit 1 alone, then all
# UNITS at once. Writes "alone t1 t2 ... tN" per round to $1.
measure() {
  local table=$1 round i pids
  : > "$table"
  for round in $(seq 1 "$ROUNDS"); do
    fetch 1 "$WORK/alone"
    pids=()
    for i in $(seq 1 "$UNITS"); do
      fetch "$i" "$WORK/t$i" &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid"; done
    {
      printf '%s' "$(cat "$WORK/alone")"
      for i in $(seq 1 "$UNITS"); do printf ' %s' "$(cat "$WORK/t$i")"; done
      printf '\n'
    } >> "$table"
  done
}

# Prints the figures of one server's table.
report() {
  local label=$1 table=$2
  awk -v label="$label" -v units="$UNITS" '
    {
      alone = $1; worst = 0; sum = 0
      for (i = 2; i <= NF; ++i) { if ($i > worst) worst = $i; sum += $i }
      r = worst / alone; m = sum / (NF - 1) / alone
      ratio[NR] = r; mean_ratio[NR] = m
      printf "  %-19s round %d: alone %.3f s, %d at once: slowest %.3f s, mean %.3f s\n",
             label, NR, alone, units, worst, sum / (NF - 1)
    }
    END {
      n = NR; lo = ratio[1]; hi = ratio[1]; s = 0; mm = 0
      for (i = 1; i <= n; ++i) {
        s += ratio[i]; mm += mean_ratio[i]
        if (ratio[i] < lo) lo = ratio[i]; if (ratio[i] > hi) hi = ratio[i]
      }
      for (i = 1; i <= n; ++i) sorted[i] = ratio[i]
      for (i = 2; i <= n; ++i) {
        v = sorted[i]
        for (j = i - 1; j >= 1 && sorted[j] > v; --j) sorted[j + 1] = sorted[j]
        sorted[j + 1] = v
      }
      median = n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
      mean = s / n; var = 0
      for (i = 1; i <= n; ++i) var += (ratio[i] - mean) ^ 2
      sd = n > 1 ? sqrt(var / (n - 1)) : 0
      printf "  %-19s ratio slowest unit / alone: median %.2f  mean %.2f  min %.2f  max %.2f  sd %.2f (limit 1.30)\n",
             label, median, mean, lo, hi, sd
      printf "  %-19s ratio mean unit / alone:    mean %.2f\n", label, mm / n
    }' "$table"
}

# tolvane: its waits after an initrd (boot wait, pings) shortened; unit 1
# also holds 192.168.0.100 once the server listens, so the ping after each
# initrd answers at its first try.
FLEETDESK_TIME_SCALE=0.001 ip netns exec "$TOOL" "$TOLVANE" --recovery --address 192.168.0.1 \
  > "$WORK/tolvane.out" 2> "$WORK/tolvane.err" &
SERVER_PID=$!
wait_port
ip -n "tvc$$-u1" addr add 192.168.0.100/24 dev e0
measure "$WORK/tolvane.table"
kill "$SERVER_PID"; wait "$SERVER_PID" || true; SERVER_PID=""

mkdir "$WORK/root"
cp "$IMAGE" "$WORK/root/"
ip netns exec "$TOOL" in.tftpd -L -s "$WORK/root" -a 192.168.0.1:69 &
SERVER_PID=$!
wait_port
measure "$WORK/hpa.table"

printf '%s: %d rounds, %d units, %d bytes each\n' "$NAME" "$ROUNDS" "$UNITS" "$(stat -c %s "$IMAGE")"
report "tolvane --recovery" "$WORK/tolvane.table"
report "tftpd-hpa" "$WORK/hpa.table"
