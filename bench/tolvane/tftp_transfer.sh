#!/usr/bin/env bash
# TFTP download of the 4.5 MB boot image (initrd-pxa.img) from `tolvane
# --recovery` and from tftpd-hpa serving the same file, to the same tftp-hpa
# client, over the same veth pair between two network namespaces, in one run.
# Prints the times and the ratio; asserts nothing. Needs root (namespaces).
set -euo pipefail
BUILD_DIR=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
TOLVANE="$BUILD_DIR/tolvane/tolvane"
IMAGE="$BUILD_DIR/tolvane/boot-images/initrd-pxa.img"
ROUNDS=${ROUNDS:-5}

if [ "$(id -u)" -ne 0 ]; then
  echo "tolvane_tftp_bench: skipped (network namespaces need root)"
  exit 0
fi
for p in tftp in.tftpd ss; do
  command -v "$p" >/dev/null || { echo "tolvane_tftp_bench: skipped ($p missing)"; exit 0; }
done

TOOL=tvb$$-tool
UNIT=tvb$$-unit
WORK=$(mktemp -d)
SERVER_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  ip netns del "$TOOL" 2>/dev/null || true
  ip netns del "$UNIT" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

ip netns add "$TOOL"
ip netns add "$UNIT"
ip -n "$TOOL" link add v0 type veth peer name e0 netns "$UNIT"
ip -n "$TOOL" addr add 192.168.0.1/24 dev v0
ip -n "$UNIT" addr add 192.168.0.50/24 dev e0
ip -n "$TOOL" link set v0 up
ip -n "$UNIT" link set e0 up

wait_port() {
  for _ in $(seq 1 500); do
    ip netns exec "$TOOL" ss -Hlun | grep -q "192.168.0.1:69 " && return 0
    sleep 0.01
  done
  echo "tolvane_tftp_bench: server did not listen" >&2
  exit 1
}

# Seconds for ROUNDS downloads; every copy is checked against the image.
measure() {
  local start end
  start=$(date +%s.%N)
  for i in $(seq 1 "$ROUNDS"); do
    ip netns exec "$UNIT" tftp -m binary 192.168.0.1 -c get initrd-pxa.img "$WORK/got"
    cmp -s "$WORK/got" "$IMAGE" || { echo "tolvane_tftp_bench: corrupt download" >&2; exit 1; }
    rm -f "$WORK/got"
  done
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }' 
}

# tolvane: its waits after an initrd (boot wait, pings) shortened, so the
# next request is taken at once.
FLEETDESK_TIME_SCALE=0.001 ip netns exec "$TOOL" "$TOLVANE" --recovery --address 192.168.0.1 \
  > "$WORK/tolvane.out" 2> "$WORK/tolvane.err" &
SERVER_PID=$!
wait_port
# The unit "boots" at once: the ping after each initrd answers at its first
# try, so the figure is the transfer's.
ip -n "$UNIT" addr add 192.168.0.100/24 dev e0
T_TOLVANE=$(measure)
kill "$SERVER_PID"; wait "$SERVER_PID" || true; SERVER_PID=""

mkdir "$WORK/root"
cp "$IMAGE" "$WORK/root/"
ip netns exec "$TOOL" in.tftpd -L -s "$WORK/root" -a 192.168.0.1:69 &
SERVER_PID=$!
wait_port
T_HPA=$(measure)

BYTES=$(stat -c %s "$IMAGE")
printf 'tolvane_tftp_bench: %d x %d bytes\n' "$ROUNDS" "$BYTES"
awk -v r="$ROUNDS" -v n="$BYTES" -v t="$T_TOLVANE" -v h="$T_HPA" 'BEGIN {
  printf "  tolvane --recovery  %8.3f s  %8.2f MB/s\n", t, r * n / t / 1e6
  printf "  tftpd-hpa           %8.3f s  %8.2f MB/s\n", h, r * n / h / 1e6
  printf "  ratio tolvane / tftpd-hpa time: %.2f\n", t / h
}' 
