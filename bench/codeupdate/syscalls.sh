#!/usr/bin/env bash
# System calls per round trip of the Code Update upload and of its C
# ping-pong floor (strace -c -f over codeupdate_bench run for one side only).
# Both runs include the one recording upload that learns the request sizes:
# the upload side counts it as one more run; on the floor side its calls
# (sendmsg among them) show as a small share per round trip.
# Prints the calls of each kind per round trip; asserts nothing.
set -uo pipefail
BUILD_DIR="${1:-build}"
RUNS="${2:-15}"
exe="$BUILD_DIR/bench/codeupdate/codeupdate_bench"
if ! command -v strace >/dev/null; then
    echo "   strace is not installed: skipped"
    exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for side in upload floor; do
    out=$(timeout 300 strace -f -c -o "$tmp/$side.txt" "$exe" "$side" "$RUNS") || exit 1
    echo "   $out"
    trips=$(echo "$out" | sed -n 's/.*only: \([0-9]*\) round trips per run, \([0-9]*\) runs.*/\1 \2/p')
    read -r per runs <<<"$trips"
    if [ "$side" = upload ]; then
        runs=$((runs + 1))
    fi
    total=$((per * runs))
    echo "   $side: system calls per round trip ($total round trips)"
    awk -v n="$total" '$NF ~ /^[a-z_0-9]+$/ && $1 ~ /^[0-9.]+$/ && $NF != "total" {
        printf "     %-16s %7.2f\n", $NF, $4 / n
    }' "$tmp/$side.txt" | sort -k2 -nr | head -8
done
