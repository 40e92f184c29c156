#!/usr/bin/env bash
# System calls per round trip of the Code Update upload and of its bare UDP
# ping-pong floor (strace -c -f over codeupdate_bench run for one side only;
# both runs include one recording upload that learns the request sizes).
# Prints the calls of each kind per round trip; asserts nothing.
set -uo pipefail
BUILD_DIR="${1:-build}"
exe="$BUILD_DIR/bench/codeupdate/codeupdate_bench"
if ! command -v strace >/dev/null; then
    echo "   strace is not installed: skipped"
    exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for side in upload floor; do
    out=$(strace -f -c -o "$tmp/$side.txt" "$exe" "$side") || exit 1
    echo "   $out"
    trips=$(echo "$out" | sed -n 's/.*only: \([0-9]*\) round trips per run, \([0-9]*\) runs.*/\1 \2/p')
    read -r per runs <<<"$trips"
    total=$((per * runs))
    echo "   $side: system calls per round trip ($total round trips)"
    awk -v n="$total" '$NF ~ /^[a-z_0-9]+$/ && $1 ~ /^[0-9.]+$/ && $NF != "total" {
        calls = ($4 ~ /^[0-9]+$/ && NF >= 6) ? $4 : $4; printf "     %-16s %7.2f\n", $NF, calls / n
    }' "$tmp/$side.txt" | sort -k2 -nr | head -8
done
