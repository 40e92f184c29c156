#!/usr/bin/env bash
# Fuzzes every target of a fuzz build for a while and reports what it did:
#
#   scripts/fuzz_long.sh BUILD_DIR [MINUTES]     (`make fuzz-long`, FUZZ_MINUTES=N)
#
# Each target runs MINUTES (default 10) from its seeds (written by
# scripts/make_fuzz_seeds.sh when missing) with its dictionary, FUZZ_JOBS
# targets at a time (default 4). The corpus grows in BUILD_DIR/fuzz-corpus
# (kept between runs); a crash's input lands in BUILD_DIR/fuzz-artifacts.
# Prints per target the executions, the coverage (edges) and the corpus
# size; fails when any target found a crash.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="$(cd "${1:?usage: fuzz_long.sh BUILD_DIR [MINUTES]}" && pwd)"
MINUTES="${2:-${FUZZ_MINUTES:-10}}"
JOBS="${FUZZ_JOBS:-4}"
SEEDS="${FUZZ_SEEDS:-$BUILD_DIR/fuzz-seeds}"
# shellcheck source=scripts/fuzz_targets.sh
source "$ROOT/scripts/fuzz_targets.sh"

case "$MINUTES" in
    '' | *[!0-9.]*) echo "fuzz_long: MINUTES must be a number, not \"$MINUTES\"" >&2; exit 2 ;;
esac
seconds="$(awk -v m="$MINUTES" 'BEGIN { s = int(m * 60); print s < 1 ? 1 : s }')"
mapfile -t targets < <(fuzz_targets "$BUILD_DIR")
if [ "${#targets[@]}" -eq 0 ]; then
    echo "fuzz_long: no fuzz targets in $BUILD_DIR (configure with the fuzz preset)" >&2
    exit 1
fi
if [ ! -d "$SEEDS" ]; then
    bash "$ROOT/scripts/make_fuzz_seeds.sh" "$BUILD_DIR" "$SEEDS"
fi
logs="$BUILD_DIR/fuzz-logs"
mkdir -p "$logs" "$BUILD_DIR/fuzz-corpus" "$BUILD_DIR/fuzz-artifacts"
echo "fuzz_long: ${#targets[@]} targets, ${seconds} s each, $JOBS at a time (logs in $logs)"

run_one() {
    local bin="$1" name corpus artifacts
    name="$(basename "$bin")"
    corpus="$BUILD_DIR/fuzz-corpus/$name"
    artifacts="$BUILD_DIR/fuzz-artifacts/$name"
    mkdir -p "$corpus" "$artifacts"
    # shellcheck disable=SC2046
    (cd "$artifacts" && "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" $(fuzz_dictionary "$ROOT" "$name") \
        "$corpus" "$SEEDS/$name") > "$logs/$name.log" 2>&1
    echo $? > "$logs/$name.rc"
}
export -f run_one fuzz_dictionary
export BUILD_DIR SEEDS ROOT seconds logs
printf '%s\n' "${targets[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one "$1"' _ {}

failed=0
printf '%-32s %12s %7s %7s  %s\n' target executions cov corpus result
for bin in "${targets[@]}"; do
    name="$(basename "$bin")"
    log="$logs/$name.log"
    runs="$({ grep -o 'stat::number_of_executed_units: [0-9]*' "$log" || true; } | cut -d' ' -f2)"
    size="$(find "$BUILD_DIR/fuzz-corpus/$name" -type f | wc -l)"
    rc="$(cat "$logs/$name.rc" 2>/dev/null || echo 1)"
    result=ok
    if [ "$rc" != 0 ]; then
        result="FAILED: $(ls "$BUILD_DIR/fuzz-artifacts/$name" | head -n 1)"
        failed=1
    fi
    printf '%-32s %12s %7s %7s  %s\n' "$name" "${runs:--}" "$(fuzz_coverage "$log")" "$size" "$result"
done
exit "$failed"
